/*
 * Collects what a command needs before it runs: the selected rows, the values typed in the panel
 * and the user's answers. Each ask function returns a complete request, or nullopt once the user
 * declines or the input is refused, and neither sends anything itself. The agreements are recorded
 * as flags in the request.
 */
#include "view/command_requests.h"

#include "platform/string_table.h"

#include <algorithm>

namespace kestrel {

QString batchQuestionText(const BatchRequest &request)
{
    // Only connected targets count: with five rows selected and three connected, the question
    // speaks of 3.
    const auto devices = std::size_t(
        std::count_if(request.targets.begin(), request.targets.end(), [](const DeviceEntry *e) { return e->connected; }));
    const BatchQuestion &q = request.action->question;
    if (!q.neededFor(devices))
        return {};
    return q.namesCount ? formatString(q.text, {QString::number(devices)}) : loadString(q.text);
}

std::optional<BatchRequest> askForBatchRequest(const BatchAction &action, DeviceRows &rows, const PanelPort &panel,
                                               DialogPort &dialogs)
{
    BatchRequest request;
    // The request keeps a pointer, so the action must outlive it; the lines of the batch table do.
    request.action = &action;
    request.targets = rows.selectedEntries();
    request.panel = {panel.panelUser(), panel.panelPassword()};
    // An empty text means no question is needed: the dialog is skipped and the request counts as
    // confirmed.
    if (const QString text = batchQuestionText(request); !text.isEmpty()
        && dialogs.question(text, loadString(str::AppTitle), Buttons::OkCancel, action.question.icon,
                           DefaultButton::Negative)
            != Answer::Ok)
        return std::nullopt;
    request.confirmed = true;
    return request;
}

std::optional<AddressRequest> askForAddressRequest(const AddressChange &change, DeviceRows &rows,
                                                   const PanelPort &panel, DialogPort &dialogs)
{
    AddressRequest request;
    request.start = panel.panelConfigIp();
    request.mask = panel.panelSubnetMask();
    request.gateway = panel.panelGateway();
    request.panel = {panel.panelUser(), panel.panelPassword()};
    // Checked before any question, so the user is not asked about a plan that cannot be used.
    const AddressPlanCheck check = checkAddressPlan(request.start, request.mask, request.gateway);
    if (!check.ok()) {
        dialogs.messageBox(loadString(check.messageId), MessageIcon::Warning, loadString(str::AppTitle));
        return std::nullopt;
    }
    if (request.mask != kDefaultAddressMask) {
        if (dialogs.question(loadString(str::MaskQuestion), loadString(str::AppTitle), Buttons::OkCancel,
                            MessageIcon::Question)
            != Answer::Ok)
            return std::nullopt;
        request.otherMaskAgreed = true;
    }
    // Nothing is sent unless every selected device gets an address that no other listed device
    // uses and that is not the gateway.
    const AddressChangePlan planned = change.plan(rows.selectedEntries(), request.start, request.mask, request.gateway);
    // A refusal ends the request with no choice offered, unlike the clashes below, which the user
    // may agree to skip.
    if (const QString why = planned.refusal(request.gateway); !why.isEmpty()) {
        dialogs.messageBox(why, MessageIcon::Warning, loadString(str::AppTitle));
        return std::nullopt;
    }
    if (!planned.assignment.clashes.empty()) {
        if (dialogs.question(planned.addressesInUse() + QLatin1Char('\n') + loadString(str::SkipAddressesInUse),
                            loadString(str::AppTitle), Buttons::OkCancel, MessageIcon::Question,
                            DefaultButton::Negative)
            != Answer::Ok)
            return std::nullopt;
        // Set only after an explicit Ok, so without clashes it keeps its default.
        request.skipInUseAgreed = true;
    }
    // The targets come from the plan that was just checked; the selection is not read again.
    request.targets = planned.chosen;
    return request;
}

} // namespace kestrel

#pragma once
// The window's side of a command that goes out as a request: what the operator chose and typed,
// read from the screen, and the questions asked before anything runs (the same texts, buttons,
// icons and default buttons for every screen). The command line builds its requests from its
// options instead, and confirms with --yes.

#include "operations/address_change.h"
#include "operations/batch_request.h"
#include "operations/device_rows.h"
#include "operations/screen.h"

#include <optional>

namespace kestrel {

/// The question `request`'s action asks before it runs on the request's connected targets;
/// empty when it asks none then.
QString batchQuestionText(const BatchRequest &request);

/// Batch command `action` on the selected rows, with the panel's login. Where the action erases
/// something, the operator is asked first (Cancel is the default); declined, there is no
/// request.
std::optional<BatchRequest> askForBatchRequest(const BatchAction &action, DeviceRows &rows, const PanelPort &panel,
                                               DialogPort &dialogs);

/// An address change of the selected rows to the panel's addresses, with the panel's login. The
/// plan is checked first: an unusable one is refused with a message. Then the operator is asked
/// about a mask other than 255.255.255.0 and about addresses in use that the sequence passes
/// over (Cancel is the default). Refused or declined, there is no request.
std::optional<AddressRequest> askForAddressRequest(const AddressChange &change, DeviceRows &rows,
                                                   const PanelPort &panel, DialogPort &dialogs);

} // namespace kestrel

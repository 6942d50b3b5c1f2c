#include "operations/connections.h"

#include "operations/operation_ids.h"
#include "platform/memory_release.h"
#include "platform/string_table.h"
#include "platform/timing.h"

#include <pthread.h>

#include <map>
#include <memory>
#include <unordered_set>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

/// What one connect worker does: the logins of one family that its library runs side by side
/// on the one thread, or one login of a family that needs a thread per login.
struct ConnectRequest {
    LoginBatch batch = nullptr;
    std::vector<DeviceLogin> logins;
};

int ConnectWorker(std::unique_ptr<ConnectRequest> request)
{
    if (request->batch)
        request->batch(request->logins);
    else
        for (const DeviceLogin &login : request->logins)
            login.device->logIn(login.user, login.password);
    return 0;
}

/// A login keeps its buffers on the heap; a small stack makes starting thousands of workers
/// markedly cheaper than the 8 MiB default (less to map, and fewer page tables to fill and
/// tear down).
constexpr std::size_t kConnectWorkerStack = 256 * 1024;

void *connectWorkerMain(void *request)
{
    pthread_setname_np(pthread_self(), "kestrel-connect");
    ConnectWorker(std::unique_ptr<ConnectRequest>(static_cast<ConnectRequest *>(request)));
    return nullptr;
}

/// Starts one worker thread per request, all at once, then joins them in the order they were
/// started. A request whose worker cannot start runs on this thread once the others are going.
void launchConnectWorkers(std::vector<std::unique_ptr<ConnectRequest>> &requests)
{
    pthread_attr_t attributes;
    const bool smallStack = pthread_attr_init(&attributes) == 0;
    if (smallStack)
        pthread_attr_setstacksize(&attributes, kConnectWorkerStack);
    std::vector<pthread_t> workers;
    std::vector<std::unique_ptr<ConnectRequest>> left;
    workers.reserve(requests.size());
    for (std::unique_ptr<ConnectRequest> &request : requests) {
        pthread_t worker;
        if (pthread_create(&worker, smallStack ? &attributes : nullptr, connectWorkerMain, request.get()) == 0) {
            request.release(); // the worker owns it now
            workers.push_back(worker);
        } else {
            left.push_back(std::move(request));
        }
    }
    if (smallStack)
        pthread_attr_destroy(&attributes);
    for (std::unique_ptr<ConnectRequest> &request : left)
        ConnectWorker(std::move(request));
    for (const pthread_t worker : workers)
        pthread_join(worker, nullptr);
}

/// The status text that says why a login failed; empty for None.
QString loginFailureText(LoginFailure why)
{
    switch (why) {
    case LoginFailure::None:
        return QString();
    case LoginFailure::WrongCredentials:
        return loadString(str::LoginWrongCredentials);
    case LoginFailure::Timeout:
        return loadString(str::LoginTimedOut);
    case LoginFailure::Refused:
        return loadString(str::LoginRefused);
    case LoginFailure::Unreachable:
        return loadString(str::LoginUnreachable);
    case LoginFailure::Other:
        break;
    }
    return loadString(str::LoginFailed);
}

} // namespace

void Connections::showLoginOutcomes(const std::vector<DeviceEntry *> &entries)
{
    for (DeviceEntry *entry : entries) {
        const bool loggedIn = entry->device().isLoggedIn();
        const LoginFailure why = entry->device().loginFailure();
        // The state column says "断开"; the status column says why. A later login clears it.
        if (!loggedIn && why != LoginFailure::None)
            m_rows.setResult(*entry, ColStatus, loginFailureText(why), OpConnect, ResultKind::Failed);
        else if (loggedIn && entry->statusResult.operation == OpConnect)
            m_rows.setCell(*entry, ColStatus, QString());
    }
}

std::optional<DeviceCredentials> Connections::credentialsInUse(const DeviceEntry &entry) const
{
    const auto it = m_inUse.find(entry.id);
    if (it == m_inUse.end())
        return std::nullopt;
    return entry.device().isLoggedIn() ? std::optional(it->second) : std::nullopt;
}

bool Connections::connect(bool allRows)
{
    if (m_table.empty())
        return true;
    const DeviceCredentials panel{m_screen.panelUser(), m_screen.panelPassword()};
    const bool panelComplete = !panel.user.isEmpty() && !panel.password.isEmpty();
    std::vector<DeviceEntry *> candidates;
    if (allRows) {
        candidates.reserve(m_table.count());
        for (DeviceEntry &entry : m_table)
            candidates.push_back(&entry);
    } else {
        candidates = m_rows.selectedEntries();
    }
    m_screen.setWaitCursor(true);
    // Credentials kept for a device come first. The keyring answers while the window paints;
    // nothing else runs meanwhile, so the candidates stay in the table.
    std::map<QString, DeviceCredentials> own;
    if (m_store && m_store->available() && !candidates.empty()) {
        std::vector<QString> keys;
        keys.reserve(candidates.size());
        for (const DeviceEntry *entry : candidates)
            if (QString key = credentialKey(*entry); !key.isEmpty())
                keys.push_back(std::move(key));
        const std::shared_ptr<CredentialLookup> lookup = m_store->lookup(keys);
        m_screen.waitFor(lookup->done);
        own = std::move(lookup->found);
    }
    auto credentialsOf = [&](const DeviceEntry &entry) -> const DeviceCredentials & {
        const auto it = own.find(credentialKey(entry));
        return it != own.end() ? it->second : panel;
    };
    bool panelNeeded = candidates.empty();
    for (const DeviceEntry *entry : candidates)
        panelNeeded = panelNeeded || &credentialsOf(*entry) == &panel;
    if (panelNeeded && !panelComplete) {
        m_screen.setWaitCursor(false);
        m_screen.messageBox(loadString(str::MissingCredentials), MessageIcon::Information, loadString(str::AppTitle));
        return false;
    }
    // Events of the logins below wait in the library until every worker has stored its handle
    // and the callback is registered again: an alarm or a loss reported in between still
    // finds its device.
    listenForSdkEvents(false);
    // Some families take credentials of a bounded size only (the first: a user name of at most
    // 31 bytes and a password of at most 15): their rows say so instead of failing without a word.
    const QString tooLong = loadString(str::CredentialsTooLong);
    std::vector<DeviceEntry *> chosen;
    chosen.reserve(candidates.size());
    for (DeviceEntry *entry : candidates) {
        const DeviceCredentials &credentials = credentialsOf(*entry);
        Device &device = entry->device();
        if (!device.credentialsFit(credentials.user, credentials.password)) {
            if (!device.isLoggedIn())
                m_rows.setResult(*entry, ColStatus, tooLong, OpConnect, ResultKind::Failed);
        } else {
            if (entry->statusResult.operation == OpConnect)
                m_rows.setCell(*entry, ColStatus, QString());
            chosen.push_back(entry);
        }
    }
    // The logins of a family whose library runs many side by side go to one worker per family;
    // every other login has a worker of its own.
    std::vector<std::unique_ptr<ConnectRequest>> requests;
    requests.reserve(chosen.size() + 1);
    std::map<LoginBatch, std::size_t> batchOf;
    for (DeviceEntry *entry : chosen) {
        const DeviceCredentials &credentials = credentialsOf(*entry);
        // A device already logged in keeps the credentials it has; its login below is a no-op.
        if (!credentialsInUse(*entry))
            m_inUse[entry->id] = credentials;
        Device &device = entry->device();
        const DeviceLogin login{&device, credentials.user, credentials.password};
        if (const LoginBatch batch = device.loginBatch()) {
            const auto [it, isNew] = batchOf.try_emplace(batch, requests.size());
            if (isNew)
                requests.push_back(std::make_unique<ConnectRequest>(ConnectRequest{batch, {}}));
            requests[it->second]->logins.push_back(login);
        } else {
            requests.push_back(std::make_unique<ConnectRequest>(ConnectRequest{nullptr, {login}}));
        }
    }
    if (!requests.empty()) {
        // Starting thousands of threads takes seconds; a launcher thread starts the workers, all
        // at once, and joins them in the order they were started, while the window paints.
        Completion allDone(1);
        std::thread launcher;
        try {
            launcher = std::thread([&requests, &allDone] {
                pthread_setname_np(pthread_self(), "kestrel-connect");
                launchConnectWorkers(requests);
                allDone.signal();
            });
        } catch (const std::system_error &) {
            launchConnectWorkers(requests); // no thread to spare: start them from here
            allDone.signal();
        }
        m_screen.waitFor(allDone);
        if (launcher.joinable())
            launcher.join();
        requests.clear();
        // Thousands of threads have come and gone, each with its allocations.
        releaseFreeMemorySoon();
    }
    listenForSdkEvents(true);
    showLoginOutcomes(chosen);
    m_rows.RefreshStatusColumns();
    m_core.startViewTimer(TIMER_STATUS_REFRESH, timing().statusRefresh);
    m_screen.setWaitCursor(false);
    return true;
}

void Connections::disconnectAll(bool showInRows)
{
    listenForSdkEvents(false);
    for (DeviceEntry &entry : m_table)
        entry.device().Close();
    m_inUse.clear();
    if (showInRows)
        m_rows.RefreshStatusColumns();
    m_core.stopViewTimer(TIMER_STATUS_REFRESH);
}

void Connections::sdkConnectionLost(std::int32_t loginHandle)
{
    for (DeviceEntry &entry : m_table) {
        CQZDeviceData *sdk = entry.sdk();
        if (sdk && loginHandle != 0 && sdk->loginHandle() == loginHandle) {
            sdk->Logout();
            // Losses reported during a connect are handled once it has returned: the row says
            // so now, not only at the next status refresh (the command line prints at once).
            m_rows.refreshStatusOf(entry);
        }
    }
}

void Connections::deleteSelected()
{
    // Row i shows entry i, so the selected rows name the entries to remove, also where two
    // entries show one address (both families may describe one camera).
    const std::vector<DeviceEntry *> chosen = m_rows.selectedEntries();
    if (chosen.empty())
        return;
    QString question;
    if (chosen.size() == 1) {
        question = formatString(str::DeleteOne, {loadString(columnTitleId(ColIp)), chosen.front()->texts[ColIp],
                                                 loadString(columnTitleId(ColType)), chosen.front()->texts[ColType]});
    } else {
        question = formatString(str::DeleteMany, {QString::number(chosen.size())});
    }
    if (m_screen.question(question, loadString(str::ConfirmCaption), Buttons::YesNo, MessageIcon::Question)
        != Answer::Yes)
        return;
    std::unordered_set<std::uint64_t> ids;
    for (const DeviceEntry *entry : chosen)
        ids.insert(entry->id);
    for (auto it = m_table.begin(); it != m_table.end();) {
        if (!ids.count(it->id)) {
            ++it;
            continue;
        }
        it->device().Close();
        m_inUse.erase(it->id);
        it = m_table.erase(it);
    }
    m_rows.FillRows();
    m_rows.UpdateDeviceCount();
}

void Connections::netConnectionLost(PeltSession session)
{
    if (!session)
        return;
    for (DeviceEntry &entry : m_table) {
        CNetDeviceData *net = entry.net();
        if (net && net->session() == session && !net->hasReconnectTimer()) {
            net->markSessionLost(session);
            net->StartReconnectTimer();
            m_rows.refreshStatusOf(entry);
        }
    }
}

void Connections::netReconnected(std::uint64_t serial)
{
    // The device may have been deleted since its timer posted: only listed devices are touched.
    for (DeviceEntry &entry : m_table) {
        if (CNetDeviceData *net = entry.net(); net && net->serial() == serial) {
            net->StopReconnectTimer();
            return;
        }
    }
}

} // namespace kestrel

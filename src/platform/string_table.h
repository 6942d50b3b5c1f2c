#pragma once
// The numbered string table (resources/string_table.inc). Every user-visible text comes from
// here, exactly as written there.

#include <QString>
#include <QStringList>

namespace kestrel {

/// The text of string `id`; empty when there is no such entry.
QString loadString(int id);

/// Test hook: loadString(id) gives `text` from now on, until clearStringOverrides(). Lets a test
/// reword the texts operations write and show that nothing decides by them. Set it before the
/// code under test runs: it is not guarded against threads reading strings meanwhile.
void setStringOverride(int id, const QString &text);
void clearStringOverrides();

/// The tool tip of a command string: the text behind its line break.
QString toolTipOf(int commandId);

/// Fills the printf-style placeholders (%d, %u, %s) of `pattern` in order with `args`.
/// Device data is never used as a pattern, only as an argument.
QString fillString(const QString &pattern, const QStringList &args);

/// loadString(id) filled with args.
QString formatString(int id, const QStringList &args);

namespace str {
enum : int {
    OleInitFailed = 100,
    NetAddressChanged = 101,
    ToolbarTitle = 124,
    AppTitle = 10000,
    Connected = 10001,
    Disconnected = 10002,
    DeviceCount = 10003,
    UserLabel = 10004,
    PasswordLabel = 10005,
    ConfigIpLabel = 10006,
    SubnetMaskLabel = 10007,
    AddressNotAllowed = 10008,
    MaskQuestion = 10009,
    SdkAddressChanged = 10010,
    DeleteOne = 10011,
    DeleteMany = 10012,
    ConfirmCaption = 10013,
    AddressChangeFailed = 10014,
    NoAddressLeft = 10015,
    DhcpSwitchFailed = 10016,
    DhcpSwitched = 10017,
    SocketCreateFailed = 10018,
    BindFailed = 10019,
    RestoreQuestion = 10020,
    RestoreOk = 10021,
    RestoreFailed = 10022,
    TimeSyncOk = 10023,
    TimeSyncFailed = 10024,
    NoAlarmInput = 10025,
    BroadcastOptionFailed = 10026,
    AlarmOutOk = 10027,
    AlarmOutFailed = 10028,
    TalkOnOk = 10029,
    TalkFailed = 10030,
    NoSdCard = 10031,
    DiskSize = 10032,
    DiskInfoFailed = 10033,
    DiskError = 10034,
    FileSystemError = 10035,
    FormatStarted = 10036,
    FormatFailed = 10037,
    FormatProgress = 10038,
    TalkOff = 10039,
    FormatOk = 10040,
    SendFailed = 10041,
    FormatTimeout = 10042,
    TitleIp = 10043,
    TitlePort = 10044,
    TitleMac = 10045,
    AlarmPresent = 10046,
    TitleType = 10047,
    TitleName = 10048,
    TitleState = 10049,
    TitleVersion = 10050,
    TitleAlarm = 10051,
    TitleDisk = 10052,
    TitleDhcp = 10053,
    TitleStatus = 10054,
    DhcpOn = 10055,
    DhcpOff = 10056,
    SaveListCaption = 10057,
    ReplaceFileQuestion = 10058,
    GatewayLabel = 10059,
    WriteFileFailed = 10060,
    AlarmOutNotSupported = 10100,
    CredentialsTooLong = 10101,
    StartAddressNotUnicast = 10160,
    MaskNotContiguous = 10161,
    StartAddressNotHost = 10162,
    GatewayNotInSubnet = 10163,
    // The addresses an address change would hand out, checked against the listed devices.
    AddressesInUse = 10170,
    AddressInUseBy = 10171,
    AddressesInUseMore = 10172,
    SkipAddressesInUse = 10173,
    AddressesRunShort = 10174,
    GatewayAmongAddresses = 10175,
    CliAddressesInUse = 10176,
    SearchResultsCapped = 10164,
    FormatQuestion = 10120,
    PrintTitle = 10121,
    PrintedAt = 10122,
    PrintPage = 10123,
    CsvFilter = 10124,
    CliOutcomeOk = 10140,
    CliOutcomeFailed = 10141,
    CliOutcomeNotConnected = 10142,
    CliOutcomeNotFound = 10143,
    CliNoSuchMac = 10144,
    CliNoAnswer = 10145,
    CliNotSupported = 10146,
    CliUserTooLong = 10147,
    CliPasswordTooLong = 10148,
    CliTalkOnFor = 10149,
    CliTalkOnUntilInterrupted = 10150,
    CliNoDevices = 10151,
    CliFormatNeedsYes = 10152,
    CliRestoreNeedsYes = 10153,
    CliAddressRefused = 10154,
    CliMaskNeedsYes = 10155,
    CliPasswordNeeded = 10156,
    CliTalkEnded = 10157,
    CliTalkLost = 10158,
    CliOutcomeNotSupported = 10159,
    MenuFile = 10200,
    MenuDevice = 10201,
    MenuHelp = 10202,
    SaveListCommand = 10203,
    PrintCommand = 10204,
    ExitCommand = 10205,
    AboutCommand = 10206,
    SelectedRows = 10207,
    BatchSummary = 10208,
    AboutText = 10209,
    LicenceUnspecified = 10210,
    ToolTipWithShortcut = 10211,
    FormatRunning = 10212,
    FormatJobGone = 10213,
    QuestionDeviceCount = 10216,
    BatchSummaryNotSupported = 10217,
    ConnectSummary = 10218,
    FindPlaceholder = 10300,
    OpenWebPageCommand = 10301,
    CopyAddressCommand = 10302,
    CopyMacCommand = 10303,
    CopyRowCommand = 10304,
    WebPageNoAddress = 10305,
    WebPageNotOpened = 10306,
    SearchInterfacesMissing = 10260,
    InterfaceToolTip = 10261,
    // Why a login failed, in the status column and the command line's output.
    LoginWrongCredentials = 10220,
    LoginTimedOut = 10221,
    LoginRefused = 10222,
    LoginUnreachable = 10223,
    LoginFailed = 10224,
    // Per-device credentials: the command line's password sources, the row menu's entries.
    CliPasswordMissing = 10230,
    CliPasswordFileUnreadable = 10231,
    CliPasswordPrompt = 10232,
    CliPasswordSourcesConflict = 10233,
    KeepCredentialsCommand = 10240,
    ForgetCredentialsCommand = 10241,
    NoKeyring = 10242,
    CredentialsKept = 10243,
    CredentialsNotKept = 10244,
    CredentialsForgotten = 10245,
    SearchRunning = 10350,
    SearchAwaitingResults = 10351,
    SearchResult = 10352,
    SearchResultPassedOver = 10353,
    MissingCredentials = 32787,
};
} // namespace str

} // namespace kestrel

// The keyring store against a real Secret Service (gnome-keyring-daemon on a private session
// bus, see with_secret_service.sh), and against a session bus where none answers.

#include "ui/keychain_store.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

using namespace kestrel;

namespace {

/// Lets the keyring's answers in until `done` fires, as the window's wait does.
bool waitFor(Completion &done)
{
    // The clock bounds the wait at 20 seconds, so a keyring that stays silent fails the test
    // instead of hanging it.
    QElapsedTimer timer;
    timer.start();
    // Answers are delivered by the event loop, so it has to be run here; each pass handles events
    // for up to about 10 ms.
    while (!done.done() && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asked once more after the loop, so an answer that came in during the last pass still counts.
    return done.done();
}

std::map<QString, DeviceCredentials> lookUp(KeychainStore &store, const std::vector<QString> &keys)
{
    // Holding the shared pointer keeps the lookup alive while events run. A timeout only warns,
    // and the caller then gets whatever had been found so far.
    const std::shared_ptr<CredentialLookup> lookup = store.lookup(keys);
    if (!waitFor(lookup->done))
        qWarning("the keyring did not answer");
    return lookup->found;
}

bool change(const std::shared_ptr<CredentialChange> &change)
{
    // A timeout and a refused change both come back as false.
    return waitFor(change->done) && change->succeeded;
}

} // namespace

// The round trip needs no keyring. The other two tests call for opposite surroundings: one a
// session bus with a Secret Service, the other a bus where none answers.
class TestKeychainStore : public QObject {
    Q_OBJECT

private slots:
    void secretsRoundTrip_data();
    void secretsRoundTrip();
    void keepsLooksUpAndForgetsInTheKeyring();
    void withoutAKeyringNothingIsKeptAndItIsToldOnce();
};

void TestKeychainStore::secretsRoundTrip_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::newRow("plain") << "admin" << "135790";
    // These characters delimit JSON strings and objects; left unescaped they would cut the value
    // short or break the object.
    QTest::newRow("quotes_and_braces") << "a\"b" << "}{\",\\";
    QTest::newRow("chinese") << QStringLiteral("管理员") << QStringLiteral("密码1");
    // An empty user is accepted, whereas an empty password is among the inputs refused below.
    QTest::newRow("empty_user") << "" << "x";
}

void TestKeychainStore::secretsRoundTrip()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    const std::optional<DeviceCredentials> back = KeychainStore::decode(KeychainStore::encode({user, password}));
    QVERIFY(back.has_value());
    QCOMPARE(back->user, user);
    QCOMPARE(back->password, password);
    // Each input fails differently: nothing at all, no JSON, an array, a missing password, a user
    // that is a number, an empty password. All must give no credentials, not half-filled ones.
    for (const QByteArray &broken : {QByteArray(), QByteArray("not json"), QByteArray("[]"),
                                     QByteArray(R"({"user":"admin"})"), QByteArray(R"({"user":1,"password":"x"})"),
                                     QByteArray(R"({"user":"admin","password":""})")})
        QVERIFY2(!KeychainStore::decode(broken), broken.constData());
}

void TestKeychainStore::keepsLooksUpAndForgetsInTheKeyring()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QFAIL("needs a private session bus with a Secret Service (run through with_secret_service.sh)");
    // A fresh service name for each run keeps entries left by an earlier run out of the counts
    // below.
    const QString service = QStringLiteral("org.kestrel.Kestrel.test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString gate = QStringLiteral("024B00000001");
    const QString yard = QStringLiteral("024B80000002");
    const QString never = QStringLiteral("024B00000003");
    const DeviceCredentials gateLogin{QStringLiteral("admin"), QStringLiteral("Gate-Secret-913")};
    const DeviceCredentials yardLogin{QStringLiteral("operator"), QStringLiteral("Yard-Secret-288")};
    {
        KeychainStore store(service);
        // The spy has to be connected before the first request, or an early signal would be
        // missed.
        QSignalSpy missing(&store, &KeychainStore::keyringMissing);
        QVERIFY(change(store.keep(gate, gateLogin)));
        QVERIFY(change(store.keep(yard, yardLogin)));
        QVERIFY(change(store.keep(yard, yardLogin))); // replaces, does not add
        QCOMPARE(missing.count(), 0);
        QVERIFY(store.available());
    }
    {
        // A new session (nothing cached) reads what the keyring holds.
        KeychainStore store(service);
        const auto found = lookUp(store, {gate, yard, never});
        // Three keys were asked for and two come back: a key with nothing kept is left out of the
        // map, not returned empty.
        QCOMPARE(found.size(), std::size_t(2));
        QCOMPARE(found.at(gate).password, gateLogin.password);
        QCOMPARE(found.at(yard).user, yardLogin.user);
        QCOMPARE(found.at(yard).password, yardLogin.password);
        QVERIFY(change(store.forget(gate)));
        QVERIFY(change(store.forget(never))); // nothing kept is not a failure
        // Asked of the same store that read the entry a moment ago, so a remembered copy must not
        // outlive forget().
        QCOMPARE(lookUp(store, {gate}).size(), std::size_t(0));
    }
    {
        KeychainStore store(service);
        const auto found = lookUp(store, {gate, yard});
        // A third store shows that the removal reached the keyring and left the other device's
        // entry alone.
        QCOMPARE(found.size(), std::size_t(1));
        QVERIFY(found.count(yard));
        QVERIFY(change(store.forget(yard)));
    }
    // The keyring's files on disk hold no password in the clear.
    QDirIterator files(qEnvironmentVariable("XDG_DATA_HOME"), QDir::Files, QDirIterator::Subdirectories);
    // Without this count an empty or wrong directory would pass, since the loop would check
    // nothing.
    int seen = 0;
    while (files.hasNext()) {
        QFile file(files.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(!bytes.contains(gateLogin.password.toUtf8()));
        QVERIFY(!bytes.contains(yardLogin.password.toUtf8()));
        ++seen;
    }
    QVERIFY2(seen > 0, "the keyring was written to disk");
}

void TestKeychainStore::withoutAKeyringNothingIsKeptAndItIsToldOnce()
{
    KeychainStore store(QStringLiteral("org.kestrel.Kestrel.test-none"));
    QSignalSpy missing(&store, &KeychainStore::keyringMissing);
    QVERIFY(!change(store.keep(QStringLiteral("024B00000001"), {QStringLiteral("admin"), QStringLiteral("x1")})));
    QCOMPARE(missing.count(), 1);
    QVERIFY(!store.available());
    QCOMPARE(lookUp(store, {QStringLiteral("024B00000001")}).size(), std::size_t(0));
    // The second attempt must fail like the first, but the signal count stays at 1.
    QVERIFY(!change(store.keep(QStringLiteral("024B00000002"), {QStringLiteral("admin"), QStringLiteral("x2")})));
    QCOMPARE(missing.count(), 1);
}

// No display is needed, but the core application it creates is, because waitFor() runs its event
// loop.
QTEST_GUILESS_MAIN(TestKeychainStore)
#include "tst_keychainstore.moc"

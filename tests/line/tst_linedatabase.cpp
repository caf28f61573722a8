// The line database against a real PostgreSQL 15 of the test's own.

#include "pgserver.h"

#include "station/linedatabase.h"

#include <QTest>

#include <thread>

using Kind = LineDatabase::Error::Kind;

namespace {

const SerialRange range = SerialRange::parse(QStringLiteral("ZOK{000100..000999}"));

enum class Fault {
    WrongUri,
    UnreachableHost,
    WrongPassword,
    NoRightToCreate,
    NewerSchema,
    RangeDiffers,
    NameInUse,
    CutMidTransaction,
    RestartBetweenCalls
};

} // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Kind)

// The error's own words when it is not the one expected.
#define EXPECT_KIND(call, wanted)                                                                            \
    do {                                                                                                     \
        const LineDatabase::Error error_ = (call);                                                           \
        QVERIFY2(error_.kind == (wanted), qPrintable(LineDatabase::errorText(error_)));                      \
    } while (false)

class TestLineDatabase : public QObject
{
    Q_OBJECT

private:
    // A new empty database for one test; when it cannot be made, opening it fails and says why.
    QString freshDatabase()
    {
        const QString name = QStringLiteral("line%1").arg(++m_databases);
        if (!m_server.psql(QStringLiteral("postgres"),
                {QStringLiteral("-c"), QStringLiteral("CREATE DATABASE ") + name}))
            qWarning("%s", qPrintable(m_server.problem()));
        return name;
    }
    // database connected to name as user.
    LineDatabase::Error open(
        LineDatabase &database, const QString &name, const QString &user = QLatin1String(PgServer::superuser))
    {
        return database.open(LineAddress::parse(m_server.address(name, user)));
    }

    PgServer m_server;
    int m_databases = 0;

private slots:
    void initTestCase()
    {
        if (!m_server.start())
            QSKIP(qPrintable(m_server.problem()));
        m_server.setPassword(QStringLiteral("talvex_wrong"), QStringLiteral("not-the-password"));
        m_server.setPassword(QStringLiteral("talvex_plain"), QStringLiteral("plain-password"));
        QVERIFY2(m_server.psql(QStringLiteral("postgres"),
                     {QStringLiteral("-c"),
                         QStringLiteral("CREATE ROLE talvex_wrong LOGIN PASSWORD 'the-password'"),
                         QStringLiteral("-c"),
                         QStringLiteral("CREATE ROLE talvex_plain LOGIN PASSWORD 'plain-password'")}),
            qPrintable(m_server.problem()));
    }

    void addressHidesPassword_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("shown");
        QTest::addRow("URI user info") << "postgresql://ops:s3cret@db.line:5433/talvex?sslmode=require"
                                       << "postgresql://ops@db.line:5433/talvex?sslmode=require";
        QTest::addRow("URI query") << "postgres://ops@db/talvex?password=s3cret&sslmode=require"
                                   << "postgres://ops@db/talvex?sslmode=require";
        QTest::addRow("keywords") << "host=db password='s3cret' dbname=talvex"
                                  << "host='db' dbname='talvex'";
    }

    void addressHidesPassword()
    {
        QFETCH(QString, address);
        const LineAddress parsed = LineAddress::parse(address);
        QVERIFY2(parsed.isValid(), qPrintable(parsed.problem()));
        QFETCH(QString, shown);
        QCOMPARE(parsed.displayText(), shown);
        QVERIFY(parsed.connectionString().contains(QLatin1String("password='s3cret'")));
    }

    // A station waits a bounded time for a host gone quiet; a key the address gives is not given twice.
    void addressBoundsTheWait()
    {
        const QString given = LineAddress::parse("host=db tcp_user_timeout=500").connectionString();
        QCOMPARE(given.count("tcp_user_timeout="), 1);
        QVERIFY2(given.contains("tcp_user_timeout='500'") && given.contains("connect_timeout=10")
                && given.contains("keepalives_idle=10"),
            qPrintable(given));
    }

    void faults_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<Kind>("expected");
        QTest::addRow("wrong URI") << Fault::WrongUri << Kind::BadAddress;
        QTest::addRow("unreachable host") << Fault::UnreachableHost << Kind::Unreachable;
        QTest::addRow("wrong password") << Fault::WrongPassword << Kind::AuthenticationFailed;
        QTest::addRow("no right to create the tables") << Fault::NoRightToCreate << Kind::NoRightToCreate;
        QTest::addRow("tables of a newer version") << Fault::NewerSchema << Kind::SchemaTooNew;
        QTest::addRow("range differs") << Fault::RangeDiffers << Kind::RangeDiffers;
        QTest::addRow("two stations under one name") << Fault::NameInUse << Kind::NameInUse;
        QTest::addRow("connection cut mid-transaction") << Fault::CutMidTransaction << Kind::Lost;
        QTest::addRow("server restarted between two calls") << Fault::RestartBetweenCalls << Kind::None;
    }

    void faults()
    {
        QFETCH(Fault, fault);
        QFETCH(Kind, expected);
        const QString name = freshDatabase();
        LineDatabase first;
        LineDatabase second;
        LineDatabase::Error error;
        QString serial;
        if (fault >= Fault::NewerSchema)
            EXPECT_KIND(open(first, name), Kind::None);
        switch (fault) {
        case Fault::WrongUri:
            error
                = first.open(LineAddress::parse(QStringLiteral("postgresql://ops:s3cret@db/talvex?sslmode")));
            break;
        case Fault::UnreachableHost:
            error = first.open(LineAddress::parse(QStringLiteral("host=/nonexistent/talvex dbname=x")));
            break;
        case Fault::WrongPassword:
            error = open(first, name, QStringLiteral("talvex_wrong"));
            break;
        case Fault::NoRightToCreate:
            error = open(first, name, QStringLiteral("talvex_plain"));
            break;
        case Fault::NewerSchema:
            QVERIFY(m_server.psql(
                name, {QStringLiteral("-c"), QStringLiteral("INSERT INTO talvex_schema VALUES (2)")}));
            error = open(second, name);
            break;
        case Fault::RangeDiffers:
        case Fault::NameInUse:
            EXPECT_KIND(first.start(QStringLiteral("S1"), range), Kind::None);
            EXPECT_KIND(open(second, name), Kind::None);
            error = second.start(QLatin1String(fault == Fault::RangeDiffers ? "S2" : "S1"),
                fault == Fault::RangeDiffers ? SerialRange::parse(QStringLiteral("ZOK{000100..000998}"))
                                             : range);
            break;
        case Fault::CutMidTransaction:
            // The serial's insert ends its own session, after the range moved on.
            QVERIFY(m_server.psql(name,
                {QStringLiteral("-c"),
                    QStringLiteral(
                        "CREATE FUNCTION cut() RETURNS trigger LANGUAGE plpgsql AS"
                        " $$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NEW; END $$"),
                    QStringLiteral("-c"),
                    QStringLiteral("CREATE TRIGGER cut BEFORE INSERT ON talvex_serial"
                                   " FOR EACH ROW EXECUTE FUNCTION cut()")}));
            EXPECT_KIND(first.start(QStringLiteral("S1"), range), Kind::None);
            error = first.reserve(&serial);
            QVERIFY(m_server.psql(
                name, {QStringLiteral("-c"), QStringLiteral("DROP TRIGGER cut ON talvex_serial")}));
            // Nothing of the cut transaction stayed: the first serial is still free.
            EXPECT_KIND(first.reserve(&serial), Kind::None);
            QCOMPARE(serial, QStringLiteral("ZOK000100"));
            break;
        case Fault::RestartBetweenCalls:
            EXPECT_KIND(first.start(QStringLiteral("S1"), range), Kind::None);
            EXPECT_KIND(first.reserve(&serial), Kind::None);
            QVERIFY2(m_server.restart(), qPrintable(m_server.problem()));
            EXPECT_KIND(first.reserve(&serial), Kind::None);
            QCOMPARE(serial, QStringLiteral("ZOK000101"));
            break;
        }
        EXPECT_KIND(error, expected);
        QVERIFY(!LineDatabase::errorText(error).contains(QLatin1String("s3cret")));
        if (fault == Fault::UnreachableHost || fault == Fault::WrongPassword
            || fault == Fault::NoRightToCreate || fault == Fault::CutMidTransaction)
            QVERIFY2(!error.databaseText.isEmpty(), "libpq's reason is carried");
    }

    void concurrentReservesNeverShareASerial()
    {
        const QString name = freshDatabase();
        constexpr int each = 40;
        QStringList taken[2];
        LineDatabase::Error failed[2];
        auto station = [&](int i) {
            LineDatabase database;
            failed[i] = open(database, name);
            if (!failed[i].isError())
                failed[i] = database.start(QStringLiteral("S%1").arg(i), range);
            for (int n = 0; n < each && !failed[i].isError(); ++n) {
                QString serial;
                failed[i] = database.reserve(&serial);
                taken[i] << serial;
            }
        };
        std::thread one(station, 0);
        std::thread two(station, 1);
        one.join();
        two.join();
        EXPECT_KIND(failed[0], Kind::None);
        EXPECT_KIND(failed[1], Kind::None);
        QStringList all = taken[0] + taken[1];
        QCOMPARE(all.removeDuplicates(), 0);
        QCOMPARE(all.size(), 2 * each);
    }

    void settleSentTwiceCountsOnce()
    {
        const QString name = freshDatabase();
        LineDatabase database;
        EXPECT_KIND(open(database, name), Kind::None);
        EXPECT_KIND(database.start(QStringLiteral("S1"), range), Kind::None);
        QString serial;
        EXPECT_KIND(database.reserve(&serial), Kind::None);
        const QJsonObject line {{QStringLiteral("board"), QStringLiteral("1.2")},
            {QStringLiteral("result"), QStringLiteral("done")}, {QStringLiteral("serial_after"), serial}};
        // Sent again, also with another outcome or serial, the unit's settle changes nothing.
        const std::pair<LineDatabase::Outcome, QString> sent[]
            = {{LineDatabase::Outcome::Given, serial}, {LineDatabase::Outcome::Burnt, serial},
                {LineDatabase::Outcome::Kept, QStringLiteral("ZOK000500")}};
        for (const auto &settle : sent)
            EXPECT_KIND(database.settle(
                            database.runId(), QStringLiteral("unit 1"), settle.second, settle.first, line),
                Kind::None);
        LineDatabase::Report report;
        EXPECT_KIND(database.report(QDateTime(), QString(), &report), Kind::None);
        QCOMPARE(report.all.units, 1);
        QCOMPARE(report.given, 1);
        QCOMPARE(report.burnt, 0);
        QCOMPARE(report.kept, 0);
    }

    void reservationsOfAnEndedRunAreBurntAtRestart()
    {
        const QString name = freshDatabase();
        QString left;
        {
            LineDatabase ended;
            EXPECT_KIND(open(ended, name), Kind::None);
            EXPECT_KIND(ended.start(QStringLiteral("S1"), range), Kind::None);
            EXPECT_KIND(ended.reserve(&left), Kind::None);
            QVector<LineDatabase::Reservation> open;
            EXPECT_KIND(ended.openReservations(&open), Kind::None);
            QVERIFY2(open.isEmpty(), "a running station's reservation is not offered to burn");
        }
        LineDatabase again;
        EXPECT_KIND(open(again, name), Kind::None);
        QVector<LineDatabase::Reservation> open;
        EXPECT_KIND(again.openReservations(&open), Kind::None);
        QCOMPARE(open.size(), 1);
        QCOMPARE(open.first().serial, left);
        QStringList burnt;
        EXPECT_KIND(again.start(QStringLiteral("S1"), range), Kind::None);
        EXPECT_KIND(again.burnLeftovers(&burnt), Kind::None);
        QCOMPARE(burnt, QStringList {left});
    }

    void stationCannotChangeTheRecord_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("refusal");
        QTest::addRow("delete") << "DELETE FROM talvex_record"
                                << "permission denied for table talvex_record";
        QTest::addRow("update") << "UPDATE talvex_record SET result = 'done'"
                                << "rows of talvex_record are never changed";
        QTest::addRow("truncate") << "TRUNCATE talvex_record"
                                  << "permission denied for table talvex_record";
    }

    void stationCannotChangeTheRecord()
    {
        QFETCH(QString, statement);
        QFETCH(QString, refusal);
        static QString name;
        static int units = 0;
        if (name.isEmpty()) {
            name = freshDatabase();
            QVERIFY2(m_server.psql(name,
                         {QStringLiteral("-f"), QStringLiteral(TALVEX_LINE_ROLES_SQL), QStringLiteral("-c"),
                             QStringLiteral("ALTER ROLE talvex_owner PASSWORD 'o'"), QStringLiteral("-c"),
                             QStringLiteral("ALTER ROLE talvex_station PASSWORD 's'")}),
                qPrintable(m_server.problem()));
            m_server.setPassword(QStringLiteral("talvex_owner"), QStringLiteral("o"));
            m_server.setPassword(QStringLiteral("talvex_station"), QStringLiteral("s"));
            LineDatabase owner;
            EXPECT_KIND(open(owner, name, QStringLiteral("talvex_owner")), Kind::None);
        }
        LineDatabase station;
        EXPECT_KIND(open(station, name, QStringLiteral("talvex_station")), Kind::None);
        EXPECT_KIND(station.start(QStringLiteral("S1"), range), Kind::None);
        QString serial;
        EXPECT_KIND(station.reserve(&serial), Kind::None);
        QCOMPARE(station
                     .settle(station.runId(), QStringLiteral("unit"), serial, LineDatabase::Outcome::Given,
                         {{QStringLiteral("result"), QStringLiteral("failed")}})
                     .kind,
            Kind::None);
        ++units;
        QVERIFY(!m_server.psql(name, {QStringLiteral("-c"), statement}, QStringLiteral("talvex_station")));
        QVERIFY2(m_server.problem().contains(refusal), qPrintable(m_server.problem()));
        QVERIFY2(m_server.psql(name,
                     {QStringLiteral("-c"),
                         QStringLiteral(
                             "DO $$ BEGIN IF (SELECT count(*) = %1 AND bool_and(result = 'failed')"
                             " FROM talvex.talvex_record) IS NOT TRUE THEN RAISE 'changed'; END IF; END $$")
                             .arg(units)}),
            qPrintable(m_server.problem()));
    }
};

QTEST_GUILESS_MAIN(TestLineDatabase)
#include "tst_linedatabase.moc"

// The journal on the C++ face, in an SQLite file and in PostgreSQL (the suite's throwaway cluster): an
// entry is durable before an attempt is sent, its outcome after; a journal that cannot be written refuses
// the payment with nothing sent; many threads, clients and a second process share one journal; instances.
#include <MerchantClient.h>
#include <Orvalis/Foundation/Storage/detail/PostgresConnection.h>
#include <Orvalis/Foundation/Storage/detail/SQLiteDatabase.h>
#include <Orvalis/Foundation/System/detail/File.h>
#include <Orvalis/ServiceInfrastructure/Orvalis.h>
#include <Printers.h>
#include <SandboxWorld.h>
#include <TestServer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

using namespace orvalis;
namespace ts = orvalis::testsupport;

namespace {

// Runs sql on the cluster as its administrator.
void admin(const std::string& sql, const std::string& dbname = "postgres") {
    detail::PostgresConnection(ts::postgresCluster() + " dbname=" + dbname, std::chrono::seconds(30)).script(sql);
}

// A schema of its own in the cluster for each test: its connection string.
std::string freshSchema() {
    static int made = 0;
    const std::string name = "journal_" + std::to_string(::getpid()) + "_" + std::to_string(++made);
    admin("CREATE SCHEMA " + name);
    return ts::postgresCluster() + " options='-csearch_path=" + name + "'";
}

enum class Store { SQLite, PostgreSQL };

void PrintTo(Store store, std::ostream* os) { *os << (store == Store::SQLite ? "SQLite" : "PostgreSQL"); }

// A client's configuration answered by server, and a folder for its journal.
struct Answered {
    ts::TempDir dir;
    ts::Recorder server;
    ClientConfiguration c = ts::answered(server);
};

// With a journal of each store.
struct JournalFile : ::testing::TestWithParam<Store>, Answered {
    std::string path = (dir.path() / "j.db").string();
    void SetUp() override {
        if (GetParam() == Store::PostgreSQL) {
            if (ts::postgresCluster().empty()) GTEST_SKIP() << "no PostgreSQL cluster (ctest starts one)";
            path = freshSchema();
        }
        c.journalPath = path;  // a journal given as an object wins over it
    }
};

ZRBExpressCheckoutDataRequest payment(const std::string& checkout = "chk-1") {
    ZRBExpressCheckoutDataRequest p;
    p.setCheckoutId(checkout);
    p.setPairingId("pair-1");
    p.setPreCheckoutTransactionId("pre-1");
    p.setCardId("card-secret-4111");
    p.setAmount(12.5);
    p.setCurrency("EUR");
    return p;
}

// A payment the journal could not record: refused before sending, the journal's reason in its description.
void expectRefused(const OperationResult& r, const std::string& why) {
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), URLErrorCannotRecordRequest);
    EXPECT_THAT(r.error->description(), testing::HasSubstr(why));
    EXPECT_TRUE(r.attempts.empty() && r.reached == Reached::No);
}

// The syncs of write-ahead logs, counted by the default VFS wrapped, made the default of this process.
std::atomic<int> logSyncs{0};
void countLogSyncs() {
    static sqlite3_vfs counting = *sqlite3_vfs_find(nullptr);
    static sqlite3_io_methods counted{};
    static const sqlite3_io_methods* real = nullptr;
    [[maybe_unused]] static const bool registered = [] {
        counting.zName = "orvalis-counting", counting.pAppData = sqlite3_vfs_find(nullptr);
        counting.xOpen = [](sqlite3_vfs* vfs, auto name, sqlite3_file* file, int flags, int* out) {
            auto* wrapped = static_cast<sqlite3_vfs*>(vfs->pAppData);
            const int rc = wrapped->xOpen(wrapped, name, file, flags, out);
            if (rc != SQLITE_OK || !(flags & SQLITE_OPEN_WAL) || file->pMethods == nullptr) return rc;
            if (real == nullptr) real = file->pMethods, counted = *real;
            counted.xSync = [](sqlite3_file* f, int how) { return ++logSyncs, real->xSync(f, how); };
            file->pMethods = &counted;
            return rc;
        };
        return sqlite3_vfs_register(&counting, 1) == SQLITE_OK;
    }();
}

// A commit that returned is on disk before the request's first byte: in a file, the log is synced at each commit
// (checked on a later entry, as a new log's first frames may be synced whatever the setting).
TEST_P(JournalFile, AnEntryIsDurableBeforeSendingAndItsOutcomeAfter) {
    if (GetParam() == Store::SQLite) countLogSyncs();  // before the client opens the file
    server.reply = AnswererReply::json(R"({"transactionId":"tx-9","status":"SUCCESS","card":{"cardId":"c"}})");
    const mode_t umask = ::umask(022);
    Client client(c);
    ::umask(umask);
    // Before answering, the server reads the journal as a crash at that moment would leave it, through a second
    // connection, as a restarted process would open it.
    std::shared_ptr<Journal> peek = openJournal(c.journalPath);
    std::vector<JournalEntry> seen;
    int syncs = 0;
    server.beforeReply = [&] {
        syncs = logSyncs;
        seen = peek->unsettled();
    };
    OperationResult r = client.expressCheckout(payment()).get();
    ASSERT_TRUE(r.succeeded()) << r.error->description();
    ASSERT_TRUE(client.waitUntilIdle(std::chrono::seconds(30)));  // the outcome is written after completion
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].correlationId, server.nonce(0));
    EXPECT_FALSE(seen[0].reached);

    const JournalEntry e = *client.journal()->entry(seen[0].id);
    EXPECT_EQ(e.operation, "expressCheckout");
    EXPECT_EQ(e.requestIds, (std::map<std::string, std::string>{{"checkoutId", "chk-1"}, {"pairingId", "pair-1"},
                                {"preCheckoutTransactionId", "pre-1"}}));
    EXPECT_TRUE(e.amount == 12.5 && e.currency == "EUR" && e.bodyDigest.size() == 64u);
    EXPECT_TRUE(e.reached == Reached::Yes && e.statusCode == 200);
    EXPECT_EQ(e.answerIds, (std::map<std::string, std::string>{{"transactionId", "tx-9"}}));
    // Nothing a thief could use: no card id, no password, no body, in the file or its log, or in the table.
    std::string kept;
    if (GetParam() == Store::SQLite) {
        kept = *detail::readWholeFile(c.journalPath) + *detail::readWholeFile(c.journalPath + "-wal");
        for (const char* suffix : {"", "-wal", "-shm"}) {  // the owner's only, whatever the umask
            struct stat file {};
            EXPECT_TRUE(::stat((path + suffix).c_str(), &file) == 0 && (file.st_mode & 0777) == 0600) << suffix;
        }
    } else {
        detail::PostgresConnection db(path, std::chrono::seconds(30));
        kept = *db.run("SELECT string_agg(a::text, ' ') FROM orvalis_journal_attempt a").text(0, 0);
        EXPECT_NE(kept.find("chk-1"), std::string::npos) << kept;
        // In a database, whatever the server's default, a commit waits for the disk (and a synchronous standby):
        // the journal's sessions raise synchronous_commit to on, never lower it.
        for (auto [given, raised] : {std::pair{"off", "on"}, {"local", "on"}, {"remote_write", "on"}, {"on", "on"},
                 {"remote_apply", "remote_apply"}}) {
            detail::PostgresConnection session(
                ts::postgresCluster() + " options='-csynchronous_commit=" + given + "'", std::chrono::seconds(30));
            EXPECT_EQ(session.run("SHOW synchronous_commit").text(0, 0), raised) << given;
        }
    }
    for (const char* secret : {"card-secret-4111", ts::kSandboxPassword, "\"amount\""})
        EXPECT_EQ(kept.find(secret), std::string::npos) << secret;
    // By default only payments are recorded: a pairing's authorization is one, its start is not.
    client.initializePairing({}).get();
    logSyncs = 0;
    client.authorizePairing({}).get();
    if (GetParam() == Store::SQLite) { EXPECT_GE(syncs, 1); }
    EXPECT_EQ(client.journal()->entries(0, 10).size(), 2u);
    EXPECT_EQ(client.journal()->entries(0, 10).back().operation, "authorizePairing");
}

// What a host reconciles: attempts with no answer, oldest first, until it settles them; a second process (the
// operator's command) reads and settles them too while this one holds the journal open.
TEST_P(JournalFile, UnsettledListsMaybeReachedOldestFirstUntilSettled) {
    c.journalScope = JournalScope::AllOperations;  // reads too, with the ids they carry
    Client client(c);
    client.getPaymentData(ts::acceptable<ZRBPaymentDataRequest>()).get();  // of transaction tx-1
    server.reply = AnswererReply::transportFailure(URLErrorNetworkConnectionLost, true);
    client.expressCheckout(payment("chk-1\n2 fake\x1b[2J\x7f\\")).get();
    client.authorizePairing({}).get();
    server.reply = AnswererReply::transportFailure(URLErrorCannotConnectToHost, false);
    client.expressCheckout(payment("never-sent")).get();
    ASSERT_TRUE(client.waitUntilIdle(std::chrono::seconds(30)));
    std::shared_ptr<Journal> journal = client.journal();
    std::vector<JournalEntry> open = journal->unsettled();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].reached, Reached::Maybe);
    EXPECT_EQ(open[0].errorCode, URLErrorNetworkConnectionLost);
    EXPECT_EQ(open[1].operation, "authorizePairing");
    EXPECT_EQ(journal->entries(0, 100).front().requestIds.at("transactionId"), "tx-1");
    EXPECT_EQ(journal->entries(0, 100).back().reached, Reached::No);
    EXPECT_TRUE(journal->settle(open[1].id, "found as tx-7"));
    EXPECT_FALSE(journal->settle(999, "no such entry"));
    EXPECT_EQ(journal->entry(open[1].id)->settleNote, "found as tx-7");
    const std::string id = std::to_string(open[0].id);
    // An id cannot add a line to list, nor a control byte reach the terminal; export stays exact JSON.
    auto tool = [&](auto... args) { return ts::runChild({ORVALIS_JOURNAL_EXE, path, std::string(args)...}); };
    const std::string listed = tool("list").out, shown = tool("show", id).out, exported = tool("export").out;
    EXPECT_NE(listed.find(" expressCheckout maybe 12.5 EUR checkoutId=chk-1\\n2\\x20fake\\x1b[2J\\x7f\\\\ "),
        std::string::npos);
    EXPECT_TRUE(listed.rfind(id + " ", 0) == 0 && listed.find('\n') == listed.size() - 1) << listed;
    EXPECT_NE(listed.find(" instance=" + journalInstanceId() + "\n"), std::string::npos) << listed;
    EXPECT_NE(shown.find(R"("checkoutId": "chk-1\n2 fake\u001B[2J\u007F\\")"), std::string::npos) << shown;
    EXPECT_NE(exported.find("\"checkoutId\":\"chk-1\\n2 fake\\u001B[2J\x7f\\\\\""), std::string::npos) << exported;
    EXPECT_EQ(tool("settle", id, "paid, tx-3").status, 0);
    // A second operator settling it again is told it was settled already, and the first note stays.
    EXPECT_NE(tool("settle", id, "again").status, 0);
    EXPECT_TRUE(journal->unsettled().empty());
    EXPECT_EQ(journal->entry(open[0].id)->settleNote, "paid, tx-3");
    EXPECT_NE(tool("show", id).out.find("\"unsettled\": false"), std::string::npos);
}

// Another program's database, an empty file, plain text, or a journal of a newer library: refused by a client
// (which opens it with openJournal), left byte for byte.
TEST_P(JournalFile, AFileThatIsNotAJournalIsRefusedAndLeftAsItIs) {
    if (GetParam() != Store::SQLite) GTEST_SKIP() << "files only";
    detail::Database((dir.path() / "other.db").string(), {})
        .execute("PRAGMA journal_mode=DELETE; CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    std::ofstream(dir.path() / "empty.db").flush();
    std::ofstream(dir.path() / "text.db") << "these are not the pages of a database, but plain text written over them";
    openJournal((dir.path() / "newer.db").string());
    detail::Database((dir.path() / "newer.db").string(), {}).execute("PRAGMA user_version = 3");
    for (auto [name, why] : {std::pair{"other.db", "not an Orvalis"}, {"empty.db", "not an Orvalis"},
             {"newer.db", "journal schema 3"}, {"text.db", "file is not a database"}}) {
        const std::string file = (dir.path() / name).string(), before = *detail::readWholeFile(file);
        c.journalPath = file;
        EXPECT_THAT([&] { Client client(c); }, testing::ThrowsMessage<JournalError>(testing::HasSubstr(why))) << name;
        EXPECT_EQ(*detail::readWholeFile(file), before) << name;
    }
}

struct Refusal {
    const char* name;
    // Makes the client's journal unwritable; returns the text the refusal must hold.
    std::function<std::string(const std::filesystem::path& dir, ClientConfiguration& c)> spoil;
    Store store = Store::SQLite;
};

struct JournalRefuses : ::testing::TestWithParam<Refusal>, Answered {};

// A payment the journal cannot record is not made: a clear error (never with a password), and nothing
// reaches the server.
TEST_P(JournalRefuses, ThePaymentWithNothingSent) {
    if (GetParam().store == Store::PostgreSQL && ts::postgresCluster().empty()) GTEST_SKIP() << "no PostgreSQL cluster";
    const std::string expected = GetParam().spoil(dir.path(), c);
    try {
        Client client(c);
        OperationResult r;
        for (int i = 0; i < 2000 && !r.error; ++i) r = client.expressCheckout(payment()).get();
        expectRefused(r, expected);
        // Only the rows that hand the client a journal of their own get this far (a database refuses the client).
        if (c.journal) { EXPECT_EQ(server.seen.size(), c.journal->entries(0, 5000).size()); }
    } catch (const JournalError& e) {
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("wrong-secret-9"), std::string::npos) << e.what();
        EXPECT_TRUE(server.seen.empty());
    }
}

struct ThrowingJournal : Journal {
    std::int64_t recordAttempt(const JournalEntry&) override { throw std::runtime_error("host store offline"); }
    void recordOutcome(std::int64_t, const JournalOutcome&) override {}
    std::vector<JournalEntry> unsettled() override { return {}; }
    std::optional<JournalEntry> entry(std::int64_t) override { return std::nullopt; }
    std::vector<JournalEntry> entries(std::int64_t, std::size_t) override { return {}; }
    bool settle(std::int64_t, const std::string&) override { return false; }
};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Journal, JournalRefuses, ::testing::Values(
    Refusal{"UnwritablePath", [](auto& dir, auto& c) {
        c.journalPath = (dir / "absent" / "j.db").string();
        return "cannot create: No such file or directory"; }},
    Refusal{"FullDisk", [](auto& dir, auto& c) {
        c.journal = openJournal((dir / "j.db").string(), JournalOptions{std::chrono::seconds(5), 40 * 1024});
        return "database or disk is full"; }},
    Refusal{"HostJournalThrows", [](auto&, auto& c) {
        c.journal = std::make_shared<ThrowingJournal>();
        return "host store offline"; }},
    Refusal{"DatabaseDown", [](auto&, auto& c) {
        c.journalPath = "postgresql://orvalis:wrong-secret-9@127.0.0.1:1/shop";
        return "cannot connect: connection to server at \"127.0.0.1\", port 1 failed: Connection refused"; },
        Store::PostgreSQL},
    Refusal{"NewerSchema", [](auto&, auto& c) {
        c.journalPath = freshSchema();
        openJournal(c.journalPath);
        detail::PostgresConnection(c.journalPath, std::chrono::seconds(30))
            .script("UPDATE orvalis_journal_schema SET version = 99");
        return "journal schema 99, this library knows 2"; }, Store::PostgreSQL}),
    ts::RowName());
// clang-format on

// Another writer holding the journal's write lock delays only that journal's payments, each refused its
// busyTimeout after its own start: no start call waits for it, no completion waits for an outcome's write,
// and a client without a journal goes on as usual.
TEST_P(JournalFile, ALockedJournalDelaysOnlyItsOwnPaymentsEachUntilItsOwnDeadline) {
    if (GetParam() != Store::SQLite) GTEST_SKIP() << "a file's lock";
    using namespace std::chrono;
    using Clock = steady_clock;
    const auto busy = milliseconds(1000), quick = milliseconds(600);
    c.journal = openJournal(path, JournalOptions{busy, {}});
    Client paying(c);
    ts::Recorder readServer;
    Client reading(ts::answered(readServer));
    // The first payment's entry is written; then, while it is at the server, the other writer takes the lock.
    std::optional<detail::Database> holder;
    Clock::time_point locked;
    server.beforeReply = [&] {
        holder.emplace(path, detail::DatabaseOptions{});
        holder->execute("BEGIN EXCLUSIVE");
        locked = Clock::now();
    };
    OperationResult first = paying.expressCheckout(payment("first")).get();
    server.beforeReply = nullptr;
    EXPECT_TRUE(first.succeeded());
    EXPECT_LT(Clock::now() - locked, quick) << "the completion waited for its outcome's write";

    // Each payment's end is timed as it comes, whatever the reads below take.
    std::vector<std::pair<Operation, std::future<Clock::duration>>> payments;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        Operation op = paying.expressCheckout(payment("locked-out"));
        EXPECT_LT(Clock::now() - start, milliseconds(200)) << "the start call waited for the journal";
        payments.emplace_back(op, std::async(std::launch::async, [op, start] {
            op.wait();
            return Clock::now() - start;
        }));
    }
    for (int i = 0; i < 25; ++i) {
        const auto start = Clock::now();
        EXPECT_TRUE(reading.getPairingId(ts::acceptable<ZRBPairingIDServiceRequest>()).get().succeeded());
        EXPECT_LT(Clock::now() - start, quick) << "a read of a client without a journal was held up";
    }
    // A payment cancelled while its entry waits for the journal ends at once, with nothing sent nor written.
    Operation cancelled = paying.expressCheckout(payment("cancelled"));
    const auto cancelledAt = Clock::now();
    EXPECT_TRUE(cancelled.cancel());
    EXPECT_EQ(cancelled.get().error->code(), URLErrorCancelled);
    EXPECT_LT(Clock::now() - cancelledAt, quick) << "the cancel waited for the journal";
    for (auto& [op, took] : payments) {
        const auto after = took.get();
        expectRefused(op.get(), "database is locked");
        EXPECT_TRUE(after >= busy && after < busy + milliseconds(700)) << duration_cast<milliseconds>(after).count();
    }
    EXPECT_EQ(server.seen.size(), 1u);  // none of the refused was sent
    // The host's own write, whose commit fails as well, throws rather than return an id never written.
    EXPECT_THROW(c.journal->recordAttempt(JournalEntry{}), JournalError);
    holder.reset();
    // The first payment's outcome, kept while the journal was locked, is written once it is free.
    ASSERT_TRUE(paying.waitUntilIdle(seconds(30)));
    const std::vector<JournalEntry> all = c.journal->entries(0, 10);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].reached, Reached::Yes);
}

// Two clients on one journal, two threads each: every payment sent has exactly one entry.
TEST_P(JournalFile, ManyThreadsAndClientsShareOneJournal) {
    Client first(c), second(c);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) (t % 2 ? first : second).expressCheckout(payment()).wait();
        });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(first.waitUntilIdle(std::chrono::seconds(30)) && second.waitUntilIdle(std::chrono::seconds(30)));
    std::multiset<std::string> journaled, sent;
    for (std::size_t i = 0; i < server.seen.size(); ++i) sent.insert(server.nonce(i));
    for (const JournalEntry& e : first.journal()->entries(0, 1000))  // each with its outcome written
        journaled.insert(e.reached == Reached::Yes ? e.correlationId : "unreached " + e.correlationId);
    EXPECT_EQ(sent.size(), 40u);
    EXPECT_EQ(journaled, sent);
}

JournalEntry attempt(const std::string& nonce) {
    JournalEntry e;
    e.operation = "expressCheckout", e.correlationId = nonce, e.recordedAt = std::chrono::system_clock::now();
    e.requestIds = {{"checkoutId", "chk-" + nonce}}, e.amount = 0.1, e.currency = "EUR";
    return e;
}

// Another instance lists what a dead one left unsettled: the instance whose heartbeats stopped is stale.
TEST_P(JournalFile, AnInstanceThatStopsBeatingIsListedAsStaleByAnother) {
    ASSERT_TRUE(setJournalInstance("shop-a", std::chrono::milliseconds(20)));
    std::shared_ptr<Journal> a = openJournal(path);
    a->recordAttempt(attempt("from-a"));
    // From here every journal of this process speaks for shop-b: shop-a is silent, as if it died.
    ASSERT_TRUE(setJournalInstance("shop-b", std::chrono::milliseconds(20)));
    std::shared_ptr<Journal> b = openJournal(path);
    b->recordAttempt(attempt("from-b"));
    const JournalQuery stale{.instance = {}, .staleAfter = std::chrono::seconds(2), .staleOnly = true, .olderThan = {}};
    std::vector<InstanceEntry> found;
    for (int i = 0; i < 600 && found.empty(); ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        found = findJournalEntries(*b, stale);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].entry.correlationId == "from-a" && found[0].instance == "shop-a" && found[0].stale);
    JournalQuery mine{.instance = "shop-b", .olderThan = {}};
    found = findJournalEntries(*a, mine);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].entry.correlationId == "from-b" && !found[0].stale);
    mine.olderThan = std::chrono::hours(1);
    EXPECT_TRUE(findJournalEntries(*a, mine).empty());
    EXPECT_FALSE(setJournalInstance("shop\n", std::chrono::seconds(1)));
    EXPECT_FALSE(setJournalInstance("shop-c", std::chrono::milliseconds(1)));
    ASSERT_TRUE(setJournalInstance(""));
    EXPECT_NE(journalInstanceId().find(":" + std::to_string(::getpid()) + ":"), std::string::npos);
}

// Two operators (two connections) settle the same entries at once: each entry is settled by exactly one.
TEST_P(JournalFile, ExactlyOneOfTwoSettlersSettlesAnEntry) {
    std::shared_ptr<Journal> first = openJournal(path), second = openJournal(path);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 30; ++i) ids.push_back(first->recordAttempt(attempt("n" + std::to_string(i))));
    std::vector<std::int64_t> won[2];  // by each settler, the entries it was told it settled
    auto settler = [&](Journal& journal, int who) {
        for (std::int64_t id : ids)
            if (settleOnce(journal, id, std::to_string(who)) == SettleResult::Settled) won[who].push_back(id);
    };
    std::thread one(settler, std::ref(*first), 0), two(settler, std::ref(*second), 1);
    one.join(), two.join();
    // Every entry settled once: as many wins as entries, and each win's note the one kept.
    EXPECT_EQ(won[0].size() + won[1].size(), ids.size());
    for (int who : {0, 1})
        for (std::int64_t id : won[who]) EXPECT_EQ(first->entry(id)->settleNote, std::to_string(who)) << id;
    EXPECT_EQ(settleOnce(*first, ids[0], "late"), SettleResult::AlreadySettled);
    EXPECT_EQ(settleOnce(*first, 99999, "none"), SettleResult::NoSuchEntry);
}

// A file into a database and back: every entry once, with its instance, outcome and settlement; again: none added.
TEST_P(JournalFile, ACopyMovesEveryEntryOnceEitherWay) {
    if (GetParam() != Store::PostgreSQL) GTEST_SKIP() << "a file into a database";
    std::shared_ptr<Journal> file = openJournal((dir.path() / "j.db").string()), db = openJournal(path);
    for (int i = 0; i < 5; ++i) file->recordAttempt(attempt("c" + std::to_string(i)));
    file->recordOutcome(2, JournalOutcome{Reached::Yes, 200, {}, {}, {{"transactionId", "tx-2"}}});
    file->settle(3, "paid");
    db->recordAttempt(attempt("already-in-the-database"));
    auto dump = [](Journal& j) {
        std::multiset<std::string> rows;
        for (InstanceEntry e : findJournalEntries(j, {.unsettledOnly = false, .instance = {}, .olderThan = {}})) {
            Dictionary d = journalEntryDictionary(e);
            d.remove("id"), d.remove("instanceStale");
            rows.insert(JSONSerialization::dataWithJSONObject(Value(d), false));
        }
        return rows;
    };
    for (auto copiedPresent : {std::pair<std::size_t, std::size_t>{5, 0}, {0, 5}}) {  // the second: none added
        const JournalCopyCounts counts = copyJournal(*file, *db);
        EXPECT_EQ(std::pair(counts.copied, counts.present), copiedPresent);
    }
    std::shared_ptr<Journal> back = openJournal((dir.path() / "back.db").string());
    copyJournal(*db, *back), copyJournal(*db, *back);
    const std::multiset<std::string> inDatabase = dump(*db);
    for (const std::string& row : dump(*file)) EXPECT_EQ(inDatabase.count(row), 1u) << row;
    EXPECT_EQ(inDatabase.size(), 6u);  // and the one already there
    EXPECT_EQ(dump(*back), inDatabase);
}

// A file of the first schema (no instances) opens upgraded in place, its entries kept.
TEST(JournalSchema, AFileOfTheFirstVersionIsUpgradedInPlace) {
    ts::TempDir dir;
    const std::string path = (dir.path() / "v1.db").string();
    detail::Database(path, {}).execute(
        "CREATE TABLE attempt (id INTEGER PRIMARY KEY AUTOINCREMENT, operation TEXT NOT NULL, "
        "correlation_id TEXT NOT NULL, request_ids TEXT NOT NULL, amount REAL, currency TEXT, body_sha256 "
        "TEXT NOT NULL, recorded_at INTEGER NOT NULL, reached INTEGER, status_code INTEGER NOT NULL DEFAULT "
        "0, error_domain TEXT, error_code INTEGER, answer_ids TEXT NOT NULL DEFAULT '{}', completed_at "
        "INTEGER, settled_at INTEGER, settle_note TEXT NOT NULL DEFAULT ''); PRAGMA user_version = 1; "
        "INSERT INTO attempt (operation, correlation_id, request_ids, body_sha256, recorded_at, reached) "
        "VALUES ('expressCheckout', 'old-nonce', '{}', '', 0, 1)");  // closed at once, before the journal opens it
    std::shared_ptr<Journal> journal = openJournal(path);
    std::vector<InstanceEntry> found = findJournalEntries(*journal, {});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].entry.correlationId == "old-nonce" && found[0].instance.empty() && found[0].stale);
    journal->recordAttempt(attempt("new"));
    EXPECT_EQ(findJournalEntries(*journal, {}).back().instance, journalInstanceId());
}

// The database fails under a running client. An outcome it cannot take (the table locked past the time-out) leaves
// the entry unknown, never "no": the payment went out; the operation itself ends as it would have. A payment whose
// entry it cannot take is refused with nothing sent, naming the database and the server's reason; the first one
// after the database is back reconnects on its own.
TEST_P(JournalFile, PaymentsTheDatabaseCannotRecordAreRefusedUntilItIsBack) {
    if (GetParam() != Store::PostgreSQL) GTEST_SKIP() << "a database server";
    const std::string name = "journal_down_" + std::to_string(::getpid());
    admin("DROP DATABASE IF EXISTS " + name), admin("CREATE DATABASE " + name);
    const std::string database = ts::postgresCluster() + " dbname=" + name;
    c.journal = openJournal(database, JournalOptions{std::chrono::seconds(1), {}});
    std::optional<detail::PostgresConnection> locker;
    server.beforeReply = [&] {
        locker.emplace(database, std::chrono::seconds(30));
        locker->script("BEGIN; LOCK TABLE orvalis_journal_attempt IN ACCESS EXCLUSIVE MODE");
    };
    Client client(c);
    EXPECT_TRUE(client.expressCheckout(payment()).get().succeeded());
    EXPECT_TRUE(client.waitUntilIdle(std::chrono::seconds(30)));  // the outcome's write has failed
    server.beforeReply = nullptr;
    expectRefused(client.expressCheckout(payment()).get(), "cannot INSERT: ERROR:  canceling statement due to");
    locker.reset();
    std::vector<JournalEntry> kept = c.journal->entries(0, 10);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(kept[0].reached);
    EXPECT_TRUE(kept[0].unsettled());
    // The database goes away: no connection is accepted, the journal's own is ended.
    admin("ALTER DATABASE " + name + " ALLOW_CONNECTIONS false");
    admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'");
    detail::PostgresConnection watch(ts::postgresCluster(), std::chrono::seconds(30));
    for (int i = 0; i < 600 && watch.run("SELECT 1 FROM pg_stat_activity WHERE datname = $1", {name}).size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    OperationResult refused = client.expressCheckout(payment()).get();
    ASSERT_NO_FATAL_FAILURE(expectRefused(refused, "is not currently accepting connections"));
    EXPECT_THAT(refused.error->description(), testing::HasSubstr("dbname=" + name));
    EXPECT_EQ(server.seen.size(), 1u);
    admin("ALTER DATABASE " + name + " ALLOW_CONNECTIONS true");
    OperationResult back = client.expressCheckout(payment()).get();
    EXPECT_TRUE(back.succeeded()) << back.error->description();
    EXPECT_EQ(c.journal->entries(0, 10).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Stores, JournalFile, ::testing::Values(Store::SQLite, Store::PostgreSQL),
    [](const auto& info) { return std::string(info.param == Store::SQLite ? "SQLite" : "PostgreSQL"); });

// What names a database rather than a file, and what of it may be shown.
TEST(JournalPaths, AreToldApartAndShownWithoutPasswords) {
    // clang-format off
    for (auto [text, database, masked] : {
             std::tuple{"postgresql://shop:s3cret@db1:5432/orders", true, "postgresql://shop:***@db1:5432/orders"},
             {"postgres://shop@db1/orders?password=s3cret&sslmode=require", true,
                 "postgres://shop@db1/orders?password=***&sslmode=require"},
             {" host=db1 password = 's3 cr\\'et' user=shop", true, " host=db1 password = *** user=shop"},
             {"dbname=orders", true, "dbname=orders"},
             {"./host=db1", false, "./host=db1"}}) {
        // clang-format on
        EXPECT_EQ(isJournalConnectionString(text), database) << text;
        EXPECT_EQ(detail::maskPasswords(text), masked);
    }
}

}  // namespace

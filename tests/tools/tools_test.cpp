// The command-line tools. orvalis-sign prints the base string it signed, and a
// header and curl line that carry that signature; every tool keeps the same
// conventions (--version, --name=value, "-" for standard input, the system's
// reason on file errors, exit status 0 done, 1 failed, 2 usage).
#include <Orvalis/Foundation/Crypto/detail/OAuthCheck.h>
#include <Orvalis/Foundation/System/detail/File.h>
#include <Printers.h>
#include <TestPki.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

namespace ts = orvalis::testsupport;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

std::optional<ts::TempDir> dir;  // for the whole program

// Runs a shell command line in the test directory; stdout and stderr apart.
Outcome shell(const std::string& command) {
    const std::string at = dir->path().string() + "/";
    const int status = std::system(("cd '" + at + "' && (" + command + ") >stdout.txt 2>stderr.txt").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
        orvalis::detail::readWholeFile(at + "stdout.txt").value_or(""),
        orvalis::detail::readWholeFile(at + "stderr.txt").value_or("")};
}

// The line after a section title of orvalis-sign's output.
std::string section(const std::string& out, const std::string& title) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("\n" + title + "\n([^\n]*)")) ? m[1].str() : "";
}

std::string field(const std::string& header, const std::string& name) {
    std::smatch m;
    return std::regex_search(header, m, std::regex(name + "=\"([^\"]*)\"")) ? m[1].str() : "<absent>";
}

const std::string kSign = "'" ORVALIS_SIGN_EXE "' --consumer-key CK! --key merchant.p12 --password-file password.txt ";
std::optional<ts::Identity> merchant;

class Tools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir.emplace();
        merchant.emplace(ts::makeSharedRsaIdentity(2048));
        dir->write("merchant.p12", ts::makeP12(merchant->key.get(), merchant->cert.get(), "s3cret"));
        const ts::Identity ec{ts::makeEcKey(), nullptr};
        dir->write("ec.p12", ts::makeP12(ec.key.get(), ts::makeSelfSignedCert(ec.key.get()).get(), "s3cret"));
        dir->write("password.txt", "s3cret\n");
        dir->write("merchant.pem", ts::certPem(merchant->cert.get()));
        dir->write("body.json", "{\"amount\": 1.5, \"name\": \"Zo\xC3\xAB's\"}\n");
        dir->write("a.xml", "<a k=\"1\"><x>1</x></a>");
    }
    static void TearDownTestSuite() { merchant.reset(); }  // before OpenSSL's own cleanup at exit
    static bool verifies(const std::string& base, const std::string& header, const char* digest) {
        auto signature =
            ts::base64Decode(orvalis::detail::percentDecode(field(header, "oauth_signature")).value_or(""));
        return signature && ts::verifyPkcs1Signature(merchant->cert.get(), base, *signature, digest);
    }
};

TEST_F(Tools, SignReproducesALoggedGetRequestByteForByte) {
    Outcome r = shell(kSign +
                      "--url=https://h.example/quorvex/pairingid?pairingTransactionId=t%2B2 --query userId=a/b "
                      "--nonce=N0nce --timestamp 1700000000");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string base = section(r.out, "Signature base string");
    EXPECT_EQ(base,
        "GET&https%3A%2F%2Fh.example%2Fquorvex%2Fpairingid&oauth_consumer_key%3DCK%2521%26oauth_nonce%3DN0nce"
        "%26oauth_signature_method%3DRSA-SHA1%26oauth_timestamp%3D1700000000%26oauth_version%3D1.0"
        "%26pairingTransactionId%3Dt%252B2%26userId%3Da%252Fb");
    const std::string header = section(r.out, "Authorization header");
    EXPECT_EQ(field(header, "oauth_body_hash"), "<absent>");
    EXPECT_TRUE(verifies(base, header, "SHA1"));
    EXPECT_FALSE(verifies(base + "x", header, "SHA1"));
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  userId += a/b  ->  a%252Fb\n"))) << r.out;
}

TEST_F(Tools, SignTakesTheBodyFromAFileOrStandardInputAndCurlSendsTheSameBytes) {
    const std::string fixed = "--host h.example --path /quorvex/expresscheckout --nonce n --timestamp 1 --sha256 ";
    Outcome fromFile = shell(kSign + fixed + "--body body.json");
    Outcome fromStdin = shell(kSign + fixed + "--body - < body.json");
    for (const Outcome* run : {&fromFile, &fromStdin}) ASSERT_EQ(run->status, 0) << run->err;
    const std::string header = section(fromFile.out, "Authorization header");  // stdin's too, in its curl line below
    EXPECT_EQ(field(header, "oauth_signature_method"), "RSA-SHA256");
    EXPECT_TRUE(verifies(section(fromFile.out, "Signature base string"), header, "SHA256"));
    // The shell must split each curl line into these words; from stdin the line carries the body itself.
    for (const auto& [run, data] : {std::pair{&fromFile, std::string("@body.json")},
             std::pair{&fromStdin, std::string("{\"amount\": 1.5, \"name\": \"Zo\xC3\xAB's\"}\n")}}) {
        const std::string curl = run->out.substr(run->out.find("\ncurl command\n") + 14);
        ASSERT_EQ(curl.rfind("curl ", 0), 0u) << curl;
        dir->write("words.sh", "printf '%s\\n'" + curl.substr(4));
        EXPECT_EQ(shell("sh words.sh").out, "-H\n" + header + "\n-H\nContent-Type: application/json\n--data-binary\n" +
                                                data + "\nhttps://h.example/quorvex/expresscheckout\n");
    }
}

// Each manual page shows the tool's --help text as it is.
TEST_F(Tools, ManualPagesShowTheHelpText) {
    for (const std::string tool : {ORVALIS_SIGN_EXE, ORVALIS_XML_EXE, ORVALIS_SANDBOX_EXE, ORVALIS_JOURNAL_EXE}) {
        const std::string name = std::filesystem::path(tool).filename().string();
        const std::string page = orvalis::detail::readWholeFile(ORVALIS_MAN_DIR "/" + name + ".1").value_or("");
        const std::size_t begin = page.find(".nf\n"), end = page.find(".fi\n");
        ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << name;
        const std::string shown =
            std::regex_replace(page.substr(begin + 4, end - begin - 4), std::regex(R"(\\-)"), "-");
        EXPECT_EQ(shown, shell("'" + tool + "' --help").out) << name;
    }
}

struct Case {
    const char* name;
    std::string command;
    int status;
    std::string out, err;  // expected in stdout / stderr
};

class ToolConventions : public Tools, public ::testing::WithParamInterface<Case> {};

TEST_P(ToolConventions, StatusOutputAndReason) {
    Outcome r = shell(GetParam().command);
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
    EXPECT_NE(r.out.find(GetParam().out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
    if (GetParam().status != 0) { EXPECT_EQ(r.out.find("Authorization"), std::string::npos); }
    EXPECT_EQ((r.out + r.err).find("pin-value"), std::string::npos);  // a PIN inside a token URI is never shown
    EXPECT_EQ((r.out + r.err).find("wrong-secret-9"), std::string::npos) << r.err;  // a database's password
}

const std::string kJournal = "'" ORVALIS_JOURNAL_EXE "' ";
const std::string kXml = "'" ORVALIS_XML_EXE "' ", kSandbox = "'" ORVALIS_SANDBOX_EXE "' ", kGet = "--url https://h/p ";

const std::string kSignAlone = "'" ORVALIS_SIGN_EXE "' --consumer-key CK --key ";
// clang-format off
const Case kCases[] = {
    {"SignVersion", "'" ORVALIS_SIGN_EXE "' -V", 0, "orvalis-sign (Orvalis) 1.", ""},
    {"SandboxHelp", kSandbox + "-h", 0, "Exit status", ""},
    {"JournalNeverMakesAJournal", kJournal + "absent.db list", 1, "", "no journal at absent.db"},
    {"JournalUnknownCommand", kJournal + "j.db drop", 2, "", "unknown command drop"},
    {"JournalIdIsANumber", kJournal + "j.db settle x note", 2, "", "positive number: x"},
    {"JournalDatabaseDownPasswordUnsaid", kJournal + "postgresql://shop:wrong-secret-9@127.0.0.1:1/shop list", 1, "",
        "(user=shop dbname=shop host=127.0.0.1 port=1): cannot connect"},
    {"JournalMalformedStringPasswordUnsaid", kJournal + "'postgresql://shop:wrong-secret-9%zz@db1/x' list", 1, "",
        "not a connection string: invalid percent-encoded token: \"***\""},
    {"JournalStaleTakesADuration", kJournal + "j.db list --stale 60", 2, "", "a number and a unit"},
    {"JournalCopyNeedsItsSource", kJournal + "copy absent.db out.db", 1, "", "no journal at absent.db"},
    {"SignTwoPasswords", kSign + kGet + "--password=s3cret", 2, "", "exactly one"},
    {"SignLockedKey", kSignAlone + "merchant.p12 --password x " + kGet, 1, "", "could not be unlocked"},
    {"SignEcKey", kSignAlone + "ec.p12 --password s3cret " + kGet, 1, "", "is not an RSA key"},
    {"SignHidesThePinOfATokenURI", kSignAlone + "'pkcs11:object=m?module-path=/a.so&pin-value=1' --password x " +
     kGet, 1, "", "no signature was made with \"pkcs11:object=m?module-path="},
    {"CheckKeyHidesThePinOfATokenURI", "'" ORVALIS_SIGN_EXE "' --check-key --password x --key "
     "'pkcs11:object=m?pin-value=1&module-path=/a.so'", 1, "", ": \"pkcs11:object=m?module-path="},
    {"SignMissingBody", kSign + kGet + "--body absent.json", 1, "", "absent.json: No such file or directory"},
    {"SignCurlShortOptionsRefused", kSign + kGet + "-k", 2, "", "unknown option -k"},
    {"SignFlagWithValue", kSign + kGet + "--sha256=yes", 2, "", "takes no value"},
    {"SignBadTimestamp", kSign + kGet + "--timestamp 17e8", 2, "", "digits only"},
    {"SignStdinTwice", kSign + kGet + "--body - --password-file - --password x", 2, "", "not both"},
    {"SignMissingValue", kSign + "--url", 2, "", "needs a value"},
    {"SignFragment", kSign + "--url https://h/p#f", 2, "", "fragment"},
    {"SignGetWithBody", kSign + kGet + "-X GET --body body.json", 2, "", "has no body"},
    {"SignPostWithQuery", kSign + "--url https://h/p?a=1 -X POST", 2, "", "no query parameters"},
    {"SignRepeatedName", kSign + "--url https://h/p?a=1 --query a=2", 2, "", "given twice"},
    {"XmlSeveralFilesAndStdin", "printf '<b>t</b>' | " + kXml + "-c a.xml - a.xml", 0,
     "{\"__name\":\"a\",\"_k\":\"1\",\"x\":\"1\"}\n{\"__name\":\"b\",\"__text\":\"t\"}\n{\"__name\":\"a\"", ""},
    {"XmlPrettyByDefault", kXml + "--attributes=grouped a.xml", 0, "{\n  \"__name\": \"a\",\n  \"__attributes\"", ""},
    {"XmlMalformedStillPrintsWhatWasRead", "printf '<r><a>1</a><b>' | " + kXml + "--compact", 1,
     "{\"__name\":\"r\",\"a\":\"1\"", "not well-formed"},
    {"XmlMissingFileDoesNotStopTheOthers", kXml + "-c absent.xml a.xml", 1, "{\"__name\":\"a\"",
     "absent.xml: No such file or directory"},
    {"XmlRefusesANameThatIsNotAnXmlName", "echo '{\"r\":{\"bad name\":\"x\"}}' | " + kXml + "--to-xml", 1, "",
     "\"bad name\" is not an XML name"},
    {"XmlWritesToAFile", kXml + "-o out.json -c a.xml && cat out.json", 0, "{\"__name\":\"a\"", ""},
    {"XmlUnwritableOutput", kXml + "-o no-dir/out.json a.xml", 1, "", "no-dir/out.json: No such file"},
    {"XmlBadMode", kXml + "--node-names sometimes", 2, "", "unknown node-names mode"},
    {"CheckKeyTakesEqualsAndStandardInput", "printf 's3cret\\n' | " + kSignAlone.substr(0, kSignAlone.find(" --")) +
     " --check-key --key=merchant.p12 --password-file -", 0, "Merchant key merchant.p12", ""},
    {"CheckKeyCertificateAlone", "openssl pkcs12 -export -nokeys -in merchant.pem -out c.p12 -passout pass:s3cret && '"
     ORVALIS_SIGN_EXE "' --check-key --key c.p12 --password s3cret", 1, "\n  subject      CN=", "it cannot sign"},
    {"SandboxCertificateAloneOnStandardOutput", kSandbox + "--merchant-cert merchant.pem --write-cert - >c.pem 2>l & "
     "for i in $(seq 400); do grep -q listening l && break; sleep 0.05; done; kill $! && wait $!; "
     "grep -cv -e '^-----' -e '^[A-Za-z0-9+/=]*$' c.pem; openssl x509 -noout -subject <c.pem", 0, "0\nsubject=", ""},
    {"SandboxStandardInputOnce", kSandbox + "--merchant-cert - --cert - --key k.pem", 2, "", "one option only"},
    {"SandboxBadBind", kSandbox + "--merchant-cert merchant.pem --bind 256.1.1.1", 1, "", "cannot listen on 256.1.1.1"},
    {"SandboxUnreadableCertificate", kSandbox + "--merchant-cert=absent.pem", 1, "",
     "absent.pem: No such file or directory"},
    {"SandboxBadNumber", kSandbox + "--merchant-cert a.pem --port=x", 2, "", "takes a number"}};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Tools, ToolConventions, ::testing::ValuesIn(kCases), ts::RowName());

}  // namespace

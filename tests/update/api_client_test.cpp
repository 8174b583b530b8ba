// The release service client against the stand-in service: requests, every kind of bad answer,
// downloads that must never leave a partial file, and the start-up check built on them.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QTcpServer>

#include "release_service.h"
#include "support/coro_test.h"
#include "update/api_client.h"
#include "update/update_manager.h"
#include "update/update_test_support.h"

namespace tallyo::update {
namespace {

namespace fs = std::filesystem;
using test::ReleaseService;

// Runs a request and gives the ApiError it failed with (or none).
QCoro::Task<std::optional<ApiError>> failure_of(SalesApiClient client, std::string version) {
    // Only ApiError becomes a result. Any other exception passes through the caller's co_await to
    // run_coro, which fails the test with its message.
    try {
        co_await client.latest_release(version);
    } catch (const ApiError& error) {
        co_return error;
    }
    co_return std::nullopt;
}

TEST(SalesApiClient, BaseUrlWithOrWithoutSlashGivesTheSameRequest) {
    ReleaseService service;
    service.set_release({{"version", "1.0.3"}});
    test::run_coro([&]() -> QCoro::Task<> {
        // Three spellings of one address. The loop expects the client to strip the extra slashes
        // from its base_url(), and the version holds a blank so that the encoding of the query can
        // be seen below.
        const std::vector<std::string> bases{service.base_url(), service.base_url() + "/",
                                             service.base_url() + "//"};
        for (const std::string& base : bases) {
            SalesApiClient client(base);
            EXPECT_EQ(client.base_url(), service.base_url());
            const nlohmann::json answer = co_await client.latest_release("1.0.2 beta");
            EXPECT_TRUE(answer.value("update_available", false));
            EXPECT_EQ(answer["latest_release"]["version"], "1.0.3");
        }
    });
    // Stands outside the coroutine, where a plain return is allowed. It also keeps the loop below
    // from passing on an empty list: three base addresses make three requests.
    ASSERT_EQ(service.requests().size(), 3u);
    for (const auto& request : service.requests()) {
        EXPECT_EQ(request.path, "/api/v1/releases/latest");
        EXPECT_EQ(request.query, "current=1.0.2+beta");  // form encoding, the one key
        EXPECT_EQ(request.user_agent, "PELK-Sales-Client/1");
        EXPECT_EQ(request.accept, "application/json");
    }
}

TEST(SalesApiClient, BadAnswersFailWithTheirMessageAndStatus) {
    using Mode = ReleaseService::LatestMode;
    struct Case {
        Mode mode;
        const char* server_message;
        const char* message;
        int status;
    };
    // A text sent by the service is passed on, and an empty one is replaced by the client's own.
    // There are three of these: one for a refused request (the error modes), one for a request
    // that failed (not_ok and list), and one for an answer that cannot be read (the last four
    // rows). Only the error modes carry a status, 500; the others expect 0.
    const Case cases[] = {
        {Mode::error_json, "점검 중입니다.", "점검 중입니다.", 500},
        {Mode::error_json, "", "서버 요청이 거절되었습니다.", 500},
        {Mode::error_text, "", "서버 요청이 거절되었습니다.", 500},
        {Mode::not_ok, "", "서버 요청에 실패했습니다.", 0},
        {Mode::not_ok_message, "버전이 없습니다.", "버전이 없습니다.", 0},
        {Mode::list, "", "서버 요청에 실패했습니다.", 0},
        {Mode::not_json, "", "서버 응답을 확인할 수 없습니다.", 0},
        {Mode::bad_utf8, "", "서버 응답을 확인할 수 없습니다.", 0},
        // Once a stack overflow at every start (400,000 arrays deep), and an answer without bound.
        {Mode::deeply_nested, "", "서버 응답을 확인할 수 없습니다.", 0},
        {Mode::huge, "", "서버 응답을 확인할 수 없습니다.", 0},
    };
    ReleaseService service;
    test::run_coro([&]() -> QCoro::Task<> {
        for (const Case& c : cases) {
            // The service is shared by all the cases, so the mode has to be set before each
            // request is sent.
            service.set_latest_mode(c.mode, c.server_message);
            const std::optional<ApiError> error =
                co_await failure_of(SalesApiClient(service.base_url()), "1.0.2");
            EXPECT_TRUE(error.has_value()) << static_cast<int>(c.mode);
            // An EXPECT_* does not stop the test, so the empty optional has to be kept from being
            // dereferenced here.
            if (error) {
                EXPECT_EQ(error->message(), c.message) << static_cast<int>(c.mode);
                EXPECT_EQ(error->status(), c.status) << static_cast<int>(c.mode);
                // Holds for the list and for unreadable answers too, so a caller may look up a key
                // without checking the type first; value() of nlohmann::json throws on anything
                // but an object.
                EXPECT_TRUE(error->payload().is_object());
            }
        }
    });
}

TEST(SalesApiClient, ErrorPayloadIsTheDecodedAnswer) {
    ReleaseService service;
    service.set_latest_mode(ReleaseService::LatestMode::error_json, "점검 중입니다.");
    test::run_coro([&]() -> QCoro::Task<> {
        const auto error = co_await failure_of(SalesApiClient(service.base_url()), "1.0.2");
        EXPECT_TRUE(error.has_value());
        if (error) {
            // The service's own answer stays available beside the message, so a caller can read
            // further fields from it.
            EXPECT_EQ(error->payload().value("message", ""), "점검 중입니다.");
        }
    });
}

TEST(SalesApiClient, NoAnswerMeansTheServerCannotBeReached) {
    // A port that was free a moment ago: nothing listens there.
    QTcpServer probe;
    // Port 0 makes the system choose a free port. Closing the probe afterwards leaves a number at
    // which connections are refused.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const std::string closed = "http://127.0.0.1:" + std::to_string(probe.serverPort());
    probe.close();
    ReleaseService silent;
    silent.set_latest_mode(ReleaseService::LatestMode::hang);
    test::run_coro([&]() -> QCoro::Task<> {
        // Three different causes, a refused connection, a server that stays silent and an address
        // the client may not use, have to end in the same message. The second client gets 0.5 so
        // that the silence ends well before the 60 second watchdog of run_coro.
        const std::vector<SalesApiClient> clients{SalesApiClient(closed),
                                                  SalesApiClient(silent.base_url(), 0.5),
                                                  // plain http to another host is never used
                                                  SalesApiClient("http://192.0.2.1:8765")};
        for (const SalesApiClient& client : clients) {
            const auto error = co_await failure_of(client, "1.0.2");
            EXPECT_TRUE(error.has_value()) << client.base_url();
            if (error) {
                EXPECT_EQ(error->message(), "서버에 연결할 수 없습니다. 잠시 후 다시 시도하세요.");
                // No HTTP answer arrived, so there is no status to report and 0 stands in for it.
                EXPECT_EQ(error->status(), 0);
            }
        }
    });
}

TEST(SalesApiClient, PayloadGoesAsUnescapedUtf8Json) {
    ReleaseService service;
    test::run_coro([&]() -> QCoro::Task<> {
        SalesApiClient client(service.base_url());
        const nlohmann::json payload{{"shop", "탈리오 상점"}};
        const nlohmann::json answer = co_await client._request("POST", "/api/v1/echo", payload);
        // Shows only that the text survives the round trip. This would hold with escaped
        // characters as well, which is why the raw body is compared further down.
        EXPECT_EQ(answer["received"], payload);
    });
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].content_type, "application/json; charset=utf-8");
    EXPECT_EQ(service.requests()[0].body.toStdString(), R"({"shop":"탈리오 상점"})");
}

TEST(PermittedUrl, HttpsAnywhereHttpOnlyOnLoopback) {
    struct Case {
        const char* url;
        bool permitted;
    };
    const Case cases[] = {
        {"https://releases.example.com/x.zip", true},
        {"http://127.0.0.1:8765", true},
        {"http://127.8.9.10/x", true},
        {"http://localhost:9/x", true},
        {"http://[::1]:8765/x", true},
        {"http://releases.example.com/x.zip", false},
        {"http://10.0.0.1/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
        {"http://127.0.0.1.example.com/x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_permitted_url(QString::fromUtf8(c.url)), c.permitted) << c.url;
    }
}

// The sources are added from the weakest to the strongest: the default, the resource folder, the
// install folder, the environment. Each one stays in place when the next is added, so every step
// shows that the newer source wins over those before it.
TEST(ConfiguredServerUrl, FirstSourceThatGivesAnAddressWins) {
    test::ScratchDir scratch;
    const fs::path install = scratch.path() / "install";
    const fs::path resources = scratch.path() / "resources";
    const QString install_dir = QString::fromStdString(install.string());
    const QString resource_dir = QString::fromStdString(resources.string());
    // The variable may be set in the shell that runs the tests, and it would win over everything
    // below.
    qunsetenv("PELK_SERVER_URL");

    // Neither folder has been written to yet, so only the default is left.
    EXPECT_EQ(configured_server_url(install_dir, resource_dir), "http://127.0.0.1:8765");
    test::write_text(resources / "server_config.json", R"({"server_url": "https://res.example.com//"})");
    EXPECT_EQ(configured_server_url(install_dir, resource_dir), "https://res.example.com");
    // Four files that give no address: no JSON at all, a blank value, a list instead of an object,
    // and an object without the key. Each one has to be passed over in favour of the resource
    // folder, not end the search or fall through to the default.
    for (const char* skipped :
         {"not json", R"({"server_url": "   "})", R"(["https://x"])", R"({"other": 1})"}) {
        test::write_text(install / "server_config.json", skipped);
        EXPECT_EQ(configured_server_url(install_dir, resource_dir), "https://res.example.com") << skipped;
    }
    // The blanks around the address and the slash at its end are both dropped.
    test::write_text(install / "server_config.json", R"({"server_url": " https://inst.example.com/ "})");
    EXPECT_EQ(configured_server_url(install_dir, resource_dir), "https://inst.example.com");
    // A variable holding only blanks counts as not set, so the install folder still decides.
    qputenv("PELK_SERVER_URL", "   ");
    EXPECT_EQ(configured_server_url(install_dir, resource_dir), "https://inst.example.com");
    qputenv("PELK_SERVER_URL", " http://127.0.0.1:9000/ ");
    EXPECT_EQ(configured_server_url(install_dir, resource_dir), "http://127.0.0.1:9000");
    // The environment belongs to the whole process, so a value left here would reach the tests
    // that run after this one.
    qunsetenv("PELK_SERVER_URL");
}

// An installed build trusts no loopback listener it was not told about: without a configured
// service it has none. A development build keeps the loopback default.
TEST(ConfiguredServerUrl, AnInstalledBuildHasNoDefaultService) {
    test::ScratchDir scratch;
    const QString install_dir = QString::fromStdString((scratch.path() / "install").string());
    const QString resource_dir = QString::fromStdString((scratch.path() / "resources").string());
    qunsetenv("PELK_SERVER_URL");
    // The last argument says whether the build is an installed one. Leaving it out gives the
    // loopback default, as the test above shows, so a caller in an installed build has to pass
    // true.
    EXPECT_EQ(configured_server_url(install_dir, resource_dir, true), std::nullopt);
    EXPECT_EQ(configured_server_url(install_dir, resource_dir, false), "http://127.0.0.1:8765");
    test::write_text(scratch.path() / "resources" / "server_config.json",
                     R"({"server_url": "https://r.example.com"})");
    EXPECT_EQ(configured_server_url(install_dir, resource_dir, true), "https://r.example.com");
    // With the file gone, the variable is the only source left. It names a loopback address, which
    // an installed build accepts when it is given explicitly.
    fs::remove(scratch.path() / "resources" / "server_config.json");
    qputenv("PELK_SERVER_URL", "http://127.0.0.1:9000");
    EXPECT_EQ(configured_server_url(install_dir, resource_dir, true), "http://127.0.0.1:9000");
    qunsetenv("PELK_SERVER_URL");
}

// A download's outcome: the digest, or the message it failed with.
QCoro::Task<std::string> download_outcome(SalesApiClient client, std::string url, fs::path destination,
                                          std::optional<std::int64_t> size = std::nullopt) {
    // Success and failure share one string so that a table can hold either. They cannot be
    // confused, as a digest is made of hex digits alone and a failure begins with "error: ".
    try {
        std::string digest = co_await client.download(url, destination, size);
        co_return digest;
    } catch (const ApiError& error) {
        co_return "error: " + error.message();
    }
}

// The release says how large its package is: a longer or shorter body is not that package.
TEST(Download, TheDeclaredSizeBoundsTheBody) {
    const QByteArray package(2 * 1048576 + 7, 'p');
    const std::string digest =
        QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex().toStdString();
    ReleaseService service;
    service.add_package("Tallyo.zip", package);
    test::ScratchDir scratch;
    const std::string failed = "error: 업데이트 파일을 내려받지 못했습니다.";
    // The body has 2,097,159 bytes. Its exact size passes, and so does no size at all. With
    // 1,048,576 declared the body is too long, and with 2,097,160 it is one byte short; both have
    // to fail.
    const std::pair<std::optional<std::int64_t>, std::string> cases[] = {
        {package.size(), digest}, {std::nullopt, digest}, {1048576, failed}, {package.size() + 1, failed}};
    test::run_coro([&]() -> QCoro::Task<> {
        for (const auto& [size, expected] : cases) {
            // The path is the same in every round, so the file kept by the second case is still
            // there when the third one fails, and it has to be gone afterwards.
            const fs::path destination = scratch.path() / "pelk_update_1.zip";
            const std::string outcome = co_await download_outcome(
                SalesApiClient(service.base_url()), service.package_url("Tallyo.zip"), destination, size);
            EXPECT_EQ(outcome, expected) << size.value_or(-1);
            EXPECT_EQ(fs::exists(destination), outcome == digest) << size.value_or(-1);
        }
    });
}

// Nesting is measured outside strings only; a bracket inside a text is no nesting.
TEST(BoundedJson, RefusesOnlyWhatNestsTooDeep) {
    // nested(3) gives "[[[]]]", a valid document exactly three levels deep.
    const auto nested = [](int depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); };
    EXPECT_FALSE(parse_bounded_json(nested(kMaxAnswerDepth)).is_discarded());
    // The limit itself is still allowed; one level more is refused.
    EXPECT_TRUE(parse_bounded_json(nested(kMaxAnswerDepth + 1)).is_discarded());
    // The real depth is 1, as all the square brackets are inside the string. The escaped quote
    // near the end does not close it, so the bracket after it is text too.
    EXPECT_FALSE(parse_bounded_json("{\"a\": \"" + QByteArray(1000, '[') + "\\\"[\"}").is_discarded());
    // Unfinished JSON gives the same discarded value as nesting that is too deep, so a caller has
    // one check for both.
    EXPECT_TRUE(parse_bounded_json("{\"a\": 1").is_discarded());
}

TEST(Download, WritesTheWholeBodyOrNothing) {
    const QByteArray package(3 * 1048576 + 12345, 'p');  // more than one chunk
    const std::string digest =
        QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex().toStdString();
    ReleaseService service;
    service.add_package("Tallyo.zip", package);
    test::ScratchDir scratch;
    const fs::path folder = scratch.path() / "new" / "folders";

    // A redirect is followed only where the client may go at all.
    service.add_redirect("/moved", service.package_url("Tallyo.zip"));
    service.add_redirect("/moved-away", "http://192.0.2.1/Tallyo.zip");

    using Mode = ReleaseService::PackageMode;
    struct Case {
        Mode mode;
        std::string url;
        std::string outcome;
    };
    const std::string failed = "error: 업데이트 파일을 내려받지 못했습니다.";
    // Both redirects are here, and the foreign address also appears directly, to show that it is
    // refused either way. The successful rows stand after failing ones, so an earlier failure is
    // shown not to spoil a later download to the same path.
    const std::vector<Case> cases{
        {Mode::full, service.base_url() + "/moved-away", failed},
        {Mode::full, service.base_url() + "/moved", digest},
        {Mode::broken_off, service.package_url("Tallyo.zip"), failed},
        {Mode::missing, service.package_url("Tallyo.zip"), failed},
        {Mode::full, service.package_url("absent.zip"), failed},
        {Mode::full, "http://192.0.2.1/Tallyo.zip", failed},
        {Mode::full, service.package_url("Tallyo.zip"), digest},
    };
    test::run_coro([&]() -> QCoro::Task<> {
        for (const Case& c : cases) {
            // Set in each round, since the mode stays with the service and would otherwise carry
            // over from the row before.
            service.set_package_mode(c.mode);
            const fs::path destination = folder / "pelk_update_1.zip";
            // A stale file of the same name goes too: nothing half-known is ever left to install.
            test::write_text(destination, "stale");
            const std::string outcome =
                co_await download_outcome(SalesApiClient(service.base_url()), c.url, destination);
            EXPECT_EQ(outcome, c.outcome) << c.url << " mode " << static_cast<int>(c.mode);
            if (outcome == digest) {
                // The digest alone tells what was received; comparing the bytes shows that the
                // same content reached the disk, and that the stale text was replaced.
                EXPECT_EQ(test::read_bytes(destination), package);
            } else {
                EXPECT_FALSE(fs::exists(destination)) << c.url;
            }
            // Never a temporary file left beside it.
            EXPECT_EQ(test::names_starting_with(folder, "pelk_update_1.zip.").size(), 0u);
        }
    });
}

TEST(DownloadRelease, OnlyAMatchingChecksumIsKept) {
    const QByteArray package("PK-not-really-a-zip");
    const std::string digest =
        QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex().toStdString();
    ReleaseService service;
    service.add_package("Tallyo-1.0.3.zip", package);
    test::ScratchDir scratch;
    // Sends the temporary files of this test to a folder of its own, so that anything left over
    // can be seen at the end of each round.
    const test::TempFolderOverride temp(scratch.path() / "tmp");

    struct Case {
        const char* name;
        // A JSON value instead of a string, so that null can stand for a release without the key.
        nlohmann::json sha256;
        bool kept;
    };
    std::string upper = digest;
    for (char& c : upper) {
        // std::toupper is undefined for negative values, which a plain char can hold, hence the
        // cast.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Letter case does not matter, but the whole digest does: its first 32 of 64 characters are
    // not enough. An empty or absent checksum fails like a wrong one, so a release cannot skip the
    // comparison by leaving it out.
    const Case cases[] = {
        {"exact", digest, true},
        {"upper case", upper, true},
        {"empty", "", false},
        {"absent", nullptr, false},
        {"different", std::string(64, 'a'), false},
        {"prefix only", digest.substr(0, 32), false},
    };
    test::run_coro([&]() -> QCoro::Task<> {
        for (const Case& c : cases) {
            nlohmann::json release = service.release_for("1.0.3", "Tallyo-1.0.3.zip");
            if (c.sha256.is_null()) {
                // The key is removed instead of being sent as null, because the case is about a
                // release that does not mention a checksum.
                release.erase("sha256");
            } else {
                release["sha256"] = c.sha256;
            }
            std::string outcome;
            try {
                const fs::path path = co_await download_release(SalesApiClient(service.base_url()), release);
                outcome = path.filename().string();
                // A fresh folder only this user may enter, with the digest the helper checks again.
                EXPECT_EQ(path.parent_path().parent_path(), scratch.path() / "tmp");
                EXPECT_TRUE(path.parent_path().filename().string().starts_with("pelk_update_"));
                // owner_all is mode 0700, compared exactly, so any right for the group or for
                // others fails the test.
                EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);
                EXPECT_EQ(test::read_bytes(path), package);
                // The stored digest is in lower case even for the release that gave it in upper
                // case, so the file holds the computed form and not the text from the release.
                EXPECT_EQ(test::read_bytes(package_digest_path(path)).toStdString(), digest);
                // A kept package belongs to the caller, so the test removes its folder. Without
                // this the check for an empty folder at the end of the round would fail.
                fs::remove_all(path.parent_path());
            } catch (const ApiError& error) {
                outcome = error.message();
            }
            if (c.kept) {
                // On success the outcome is a file name and otherwise a message, so its form alone
                // tells which way the download went.
                EXPECT_TRUE(outcome.rfind("pelk_update_", 0) == 0 && outcome.ends_with(".zip"))
                    << c.name << outcome;
            } else {
                EXPECT_EQ(outcome, "업데이트 파일 검증에 실패했습니다.") << c.name;
            }
            EXPECT_TRUE(fs::is_empty(scratch.path() / "tmp")) << c.name;
        }
    });
}

TEST(DownloadRelease, ExtensionComesFromTheFileName) {
    const QByteArray package("installer bytes");
    ReleaseService service;
    // The package name has no extension, so whatever extension the saved file gets cannot come
    // from the download address.
    service.add_package("p", package);
    test::ScratchDir scratch;
    const test::TempFolderOverride temp(scratch.path());
    struct Case {
        nlohmann::json file_name;
        const char* extension;
    };
    // The extension is taken over with its letter case. A name without one, an empty name and null
    // all fall back to ".zip". From the last name only the extension may be used, not its folders.
    const Case cases[] = {{"Tallyo-1.0.3.msi", ".msi"},
                          {"setup.EXE", ".EXE"},
                          {"noextension", ".zip"},
                          {nullptr, ".zip"},
                          {"", ".zip"},
                          {"../../evil.zip", ".zip"}};
    test::run_coro([&]() -> QCoro::Task<> {
        for (const Case& c : cases) {
            nlohmann::json release = service.release_for("1.0.3", "p");
            // Changed after the release was built for "p", so the name differs while the package
            // to fetch stays the same.
            release["file_name"] = c.file_name;
            const fs::path path = co_await download_release(SalesApiClient(service.base_url()), release);
            EXPECT_EQ(path.extension().string(), c.extension) << c.file_name;
            // The file has to lie in a folder directly under the temporary one, which would not
            // hold if the "../../" of the last row had gone into the path.
            EXPECT_EQ(path.parent_path().parent_path(), scratch.path());
            fs::remove_all(path.parent_path());
        }
    });
}

TEST(StartupCheck, TellsTheWindowWhatToShow) {
    ReleaseService service;
    test::ScratchDir scratch;
    struct Case {
        const char* name;
        nlohmann::json release;
        // Without a value the service works out by itself whether an update is available; true
        // makes it say so regardless of the release.
        std::optional<bool> available;
        bool update;
        bool ready;
    };
    // update tells whether there is something to offer, and ready whether the program may go on
    // without it. Only the mandatory update blocks. In the last row the service announces an
    // update but sends no record of it: it still counts as an update, and as an optional one.
    const Case cases[] = {
        {"up to date", {{"version", "1.0.2"}}, std::nullopt, false, true},
        {"optional update", {{"version", "1.0.3"}, {"mandatory", false}}, std::nullopt, true, true},
        {"mandatory update", {{"version", "1.0.3"}, {"mandatory", true}}, std::nullopt, true, false},
        {"available without a record", nullptr, true, true, true},
    };
    test::run_coro([&]() -> QCoro::Task<> {
        const UpdateManager manager(SalesApiClient(service.base_url()), scratch.path(),
                                    scratch.path() / "Tallyo");
        for (const Case& c : cases) {
            service.set_release(c.release);
            // Set for each case, as a forced answer would otherwise stay on for the cases after
            // it.
            service.force_update_available(c.available);
            const StartupCheck check = co_await manager.check_at_startup();
            EXPECT_EQ(check.update.has_value(), c.update) << c.name;
            EXPECT_EQ(check.ready, c.ready) << c.name;
            EXPECT_FALSE(check.error.has_value()) << c.name;
            // The last case has no record, so there is nothing to compare the update with.
            if (c.update && c.release.is_object()) {
                EXPECT_EQ(*check.update, c.release) << c.name;
            }
        }
        service.set_latest_mode(ReleaseService::LatestMode::error_json, "점검 중입니다.");
        const StartupCheck failed = co_await manager.check_at_startup();
        // When the check itself fails, the window gets the service's own message, is not ready and
        // has no update to offer. These are three separate fields, so ready being false does not
        // by itself mean that an update is waiting.
        EXPECT_EQ(failed.error.value_or(""), "점검 중입니다.");
        EXPECT_FALSE(failed.ready);
        EXPECT_FALSE(failed.update.has_value());
    });
    // No step here hands the manager a version, so it sends the one it knows by itself. If that
    // version changes, this line and the "up to date" row have to change with it.
    EXPECT_EQ(service.requests().back().query, "current=1.0.2");
}

TEST(UpdateManagerInstall, ADevelopmentBuildOrAMissingHelperStopsBeforeAnyStart) {
    const QByteArray package("zip bytes");
    ReleaseService service;
    service.add_package("Tallyo-1.0.3.zip", package);
    test::ScratchDir scratch;
    const fs::path install = scratch.path() / "install";
    const test::TempFolderOverride temp(scratch.path() / "tmp");
    // The folder exists but is still empty. Without a release.json in it, the manager takes itself
    // for a development build.
    fs::create_directories(install);
    test::run_coro([&]() -> QCoro::Task<> {
        const UpdateManager manager(SalesApiClient(service.base_url()), install, install / "Tallyo");
        EXPECT_TRUE(manager.development_build());
        const InstallOutcome development =
            co_await manager.install(service.release_for("1.0.3", "Tallyo-1.0.3.zip"));
        EXPECT_FALSE(development.helper_started);
        EXPECT_EQ(development.error_message, "개발 실행에서는 자동 교체를 사용하지 않습니다.");

        // Writing the file turns the same manager object into an installed build, so the answer is
        // looked up on disk at each call and not remembered from the construction.
        test::write_text(install / "release.json", R"({"version": "1.0.2"})");
        EXPECT_FALSE(manager.development_build());
        const InstallOutcome no_helper =
            co_await manager.install(service.release_for("1.0.3", "Tallyo-1.0.3.zip"));
        // The package and its checksum are good here, so the missing helper is the only thing left
        // to stop the installation.
        EXPECT_EQ(no_helper.error_message, "업데이트 도우미를 찾을 수 없습니다. 프로그램을 다시 설치하세요.");

        nlohmann::json wrong = service.release_for("1.0.3", "Tallyo-1.0.3.zip");
        // The helper is still missing, yet the message below is about the checksum: the package is
        // verified before the helper is looked for. The case above therefore had a verified
        // package in hand when it failed, which is what makes the final check for an empty folder
        // meaningful.
        wrong["sha256"] = "";
        const InstallOutcome unverified = co_await manager.install(wrong);
        EXPECT_EQ(unverified.error_message, "업데이트 파일 검증에 실패했습니다.");
    });
    // No package stays behind after any of these, and nothing was started.
    EXPECT_TRUE(fs::is_empty(scratch.path() / "tmp"));
}

}  // namespace
}  // namespace tallyo::update

// The updater without a toolkit: versions, minisign signatures made by the minisign tool, the
// feed read from a server on 127.0.0.1, the bounded download and the installation.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/env.h"
#include "core/text.h"
#include "platform/curl/curl_http_client.h"
#include "support/fake_update_feed.h"
#include "core/build_info.h"
#include "updater/build_version.h"
#include "updater/minisign.h"
#include "updater/updater.h"
#include "updater/version.h"

namespace fs = std::filesystem;
using namespace quillorin;
using namespace quillorin::updater;
namespace qt = quillorin::testing;
using namespace std::chrono_literals;
using qt::FakeUpdateFeed;
using qt::MinisignTool;

namespace {

using qt::slurp;

// Opens with truncation, so a second call on the same path replaces the bytes. The stream is a
// temporary: it is flushed and closed at the end of the statement, so the signing tool or a read
// on the next line sees the whole file.
void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A private folder that lives as long as the object and is removed with everything in it. Do not
// copy one: each copy's destructor would remove the same folder.
struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs this writable
    // string and not a literal.
    std::string t = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
    dir = mkdtemp(t.data());
  }
  ~Scratch() { fs::remove_all(dir); }
};

// One key pair for the whole suite, plus a second one for the wrong-key case.
class Keys : public ::testing::Environment {
 public:
  // Filled in SetUp, which googletest runs after static initialization and before the first test.
  // Use these pointers from test bodies and fixtures, not from initializers at namespace scope,
  // where they are still null.
  static inline Scratch* scratch = nullptr;
  static inline MinisignTool* main = nullptr;
  static inline MinisignTool* other = nullptr;
  void SetUp() override {
    scratch = new Scratch;
    // The folder has to exist first, because both key pairs are generated beneath it.
    main = new MinisignTool(MinisignTool::generate(scratch->dir / "main"));
    other = new MinisignTool(MinisignTool::generate(scratch->dir / "other"));
  }
  void TearDown() override {
    delete main;
    delete other;
    // Deleted last: the files of both key pairs lie inside this folder.
    delete scratch;
  }
};
// The variable exists so that the registration runs during static initialization, before the tests
// are started. googletest takes ownership of the Keys object, so nothing here deletes it.
const auto* const kKeys = ::testing::AddGlobalTestEnvironment(new Keys);

TEST(SemVer, StrictReadingAndPrecedence) {
  // Near misses of the grammar: missing or surplus numbers, a leading zero in a number or in a
  // numeric pre-release part, surrounding text, and empty parts after "-", "+" or between dots.
  for (const char* bad :
       {"", "1", "1.2", "v1.2.3", "01.2.3", "1.2.3.4", " 1.2.3", "1.2.3-", "1.2.3-01", "1.2.x", "1.2.3+", "1.2.3-a..b"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  // Ascending precedence, each strictly above the one before.
  const char* order[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                         "1.0.0",        "1.0.1",         "1.4.3",
                         "1.10.0"};
  // Each neighbouring pair is asked in both directions, so a comparison that always answers the
  // same fails. Two pairs catch comparing as text: beta.2 against beta.11, and 1.4.3 against
  // 1.10.0, where "1" sorts before "4".
  for (size_t i = 1; i < std::size(order); ++i) {
    EXPECT_TRUE(is_newer(order[i], order[i - 1])) << order[i] << " > " << order[i - 1];
    EXPECT_FALSE(is_newer(order[i - 1], order[i])) << order[i - 1] << " > " << order[i];
  }
  EXPECT_FALSE(is_newer("1.4.3", "1.4.3"));
  EXPECT_FALSE(is_newer("1.4.3+build.7", "1.4.3"));  // build metadata does not rank
  // A version that cannot be read is not newer than anything, so a malformed offer does not lead
  // to an update.
  EXPECT_FALSE(is_newer("garbage", "1.4.3"));
}

TEST(Minisign, SignaturesMadeByTheToolPassAndEveryTamperingFails) {
  Scratch s;
  const fs::path artifact = s.dir / "artifact";
  const fs::path other_file = s.dir / "other";
  // Long enough that the byte flipped further down, at offset 50,000, lies well inside the
  // content, away from both ends.
  spit(artifact, std::string(100'000, 'x') + "quillorin");
  spit(other_file, "another file");
  // The key is handed over as Base64 of the whole public key file, the same form that the
  // fixture's settings use.
  auto key = parse_minisign_key(qt::base64(Keys::main->public_key_text()));
  ASSERT_TRUE(key) << key.error();
  const std::string prehashed = Keys::main->sign(artifact);
  // The second argument asks for minisign's legacy form, which signs the file's bytes themselves;
  // the prehashed form signs a BLAKE2b hash of them. The verifier has to accept both.
  const std::string legacy = Keys::main->sign(artifact, true);

  // One signature goes in wrapped in Base64 and the other as the tool's plain text, so both
  // encodings are covered along with both signature forms.
  EXPECT_TRUE(verify_minisign_file(artifact, qt::base64(prehashed), *key));
  EXPECT_TRUE(verify_minisign_file(artifact, legacy, *key));

  // Changes the trusted comment only and leaves the signature over the file intact, so the refusal
  // must come from the second signature, which covers the comment. The replacement has the same 11
  // characters, so the layout stays valid. The signature must contain "timestamp:0": without it
  // find gives npos and replace throws.
  auto edit_comment = [](std::string sig) {
    auto p = sig.find("timestamp:0");
    sig.replace(p, 11, "timestamp:1");
    return sig;
  };
  const std::string foreign = Keys::other->sign(artifact);
  const std::string of_other_file = Keys::main->sign(other_file);
  std::string flipped = slurp(artifact);
  // Turns one 'x' into 'y' (0x78 to 0x79). The length stays the same, so only the content can give
  // the change away.
  flipped[50'000] ^= 1;
  const fs::path flipped_file = s.dir / "flipped";
  spit(flipped_file, flipped);

  // Each row breaks one thing and keeps the rest genuine, so a failure points at the check that
  // let it through.
  struct Case {
    const char* name;
    fs::path file;
    std::string sig;
  } cases[] = {
      {"flipped byte (prehashed)", flipped_file, prehashed},
      {"flipped byte (legacy)", flipped_file, legacy},
      {"another key id", artifact, foreign},
      {"edited trusted comment", artifact, edit_comment(prehashed)},
      {"truncated signature", artifact, prehashed.substr(0, prehashed.size() / 2)},
      {"signature of another file", artifact, of_other_file},
      {"empty", artifact, ""},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign_file(c.file, qt::base64(c.sig), *key);
    ASSERT_FALSE(r) << c.name;
    // The word "signature" is how these tests recognise the class of a refusal. It has to be
    // present even for an empty or cut-off signature, where parsing fails before any cryptography.
    EXPECT_NE(r.error().find("signature"), std::string::npos) << c.name << ": " << r.error();
  }
  // The key id alone does not make a key: same id, other public key.
  auto forged = *key;
  // Keeps the key id of the signing key, so the id comparison passes and the refusal can come only
  // from the cryptographic check.
  forged.public_key = parse_minisign_key(Keys::other->public_key_text())->public_key;
  EXPECT_FALSE(verify_minisign_file(artifact, prehashed, forged));
}

TEST(Minisign, APublicKeyReadsTheSameInEachOfItsForms) {
  const std::string file = Keys::main->public_key_text();
  // The file is a comment line followed by the key line. Everything after the first newline is
  // taken, and trim removes the newline at the end.
  const std::string line(core::trim(file.substr(file.find('\n') + 1)));
  auto key = parse_minisign_key(file);
  ASSERT_TRUE(key) << key.error();
  // Three forms of one key: the whole file in Base64, the bare key line, and that line with blanks
  // and a CRLF around it, as a setting pasted by hand may have. The plain file was read above and
  // serves as the reference.
  for (const std::string& form : {qt::base64(file), line, "  " + line + "\r\n"}) {
    auto again = parse_minisign_key(form);
    ASSERT_TRUE(again) << form << ": " << again.error();
    EXPECT_EQ(again->key_id, key->key_id) << form;
    EXPECT_EQ(again->public_key, key->public_key) << form;
  }
  // A byte outside the Base64 alphabet is no digit (libsodium alone would read it as one).
  std::string damaged = line;
  // Replaces one character in the middle of the key line and keeps the length, so the refusal
  // cannot come from a wrong size.
  damaged[10] = '\xc3';
  EXPECT_FALSE(parse_minisign_key(damaged));
}

TEST(Feed, ReadsStrictlyAndRefusesBadEntries) {
  // The windows entry has no signature and an unusable address, yet the feed is accepted: only the
  // entry for linux-x86_64 is read strictly.
  const std::string good =
      R"({"version":"1.5.0","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",)"
      R"("platforms":{"linux-x86_64":{"url":"https://h/q","signature":"c2ln"},"windows-x86_64":{"url":"x"}}})";
  auto feed = parse_feed(good);
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->version, "1.5.0");
  EXPECT_EQ(feed->notes, "Fixes");
  EXPECT_EQ(feed->url, "https://h/q");

  // In order: no JSON at all, no platforms, only a foreign platform, no signature, plain HTTP to a
  // named host, a version that is not a semantic version, a key given twice, and an array where an
  // object belongs. The repeated key is refused because parsers differ on which of the two values
  // counts.
  for (const char* bad : {
           "<html>not json</html>",
           R"({"version":"1.5.0"})",
           R"({"version":"1.5.0","platforms":{"darwin-aarch64":{"url":"https://h/q","signature":"s"}}})",
           R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"https://h/q"}}})",
           R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"http://h/q","signature":"s"}}})",
           R"({"version":"latest","platforms":{"linux-x86_64":{"url":"https://h/q","signature":"s"}}})",
           R"({"version":"1.5.0","version":"1.6.0","platforms":{}})",
           R"([1,2])",
       }) {
    auto r = parse_feed(bad);
    ASSERT_FALSE(r) << bad;
    // rfind with position 0 can match only at the start, so this checks a prefix and not merely
    // that the text occurs somewhere.
    EXPECT_EQ(r.error().rfind("update manifest invalid: ", 0), 0u) << r.error();
  }
}

// Plain HTTP passes only for a host that is exactly a loopback name. Hosts such as
// 127.0.0.1.evil.example begin with one, so comparing prefixes would let them through.
TEST(Feed, OnlyHttpsOrTheLoopbackHost) {
  EXPECT_TRUE(is_allowed_update_url("https://updates.quillorin.app/latest.json"));
  EXPECT_TRUE(is_allowed_update_url("http://127.0.0.1:8080/latest.json"));
  EXPECT_TRUE(is_allowed_update_url("http://localhost/x"));
  EXPECT_TRUE(is_allowed_update_url("http://[::1]:8080/x"));
  // Judged on the host the address names: what stands before "@" is user information.
  for (const char* bad :
       {"http://updates.quillorin.app/latest.json", "http://127.0.0.1.evil.example/x", "http://localhost.evil.example/",
        "file:///etc/passwd", "ftp://h/x", "https://", "http://127.0.0.1:1@updates.quillorin.app/latest.json",
        "http://localhost@evil.example/", "http://127.0.0.1\\@evil.example/"})
    EXPECT_FALSE(is_allowed_update_url(bad)) << bad;
}

TEST(ReleaseComment, NamesTheVersionAndThePlatformOnceEach) {
  // Fields are separated by a tab or a blank, and those that are not asked for (timestamp, file,
  // hashed) are passed over.
  auto r = parse_release_comment("timestamp:1700000000\tversion:1.5.0 platform:linux-x86_64 file:quillorin hashed");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "1.5.0");
  EXPECT_EQ(r->platform, "linux-x86_64");
  // Either field missing is a refusal, and so is a second version: with 1.5.0 and 1.4.2 in one
  // comment, it would be open which of them was signed for.
  for (const char* bad : {"", "timestamp:0", "version:1.5.0", "platform:linux-x86_64",
                          "version:1.5.0 platform:linux-x86_64 version:1.4.2"}) {
    auto refused = parse_release_comment(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().find("signature"), std::string::npos) << refused.error();
  }
}

TEST(BuildVersion, ReadFromTheFileWithoutRunningIt) {
  Scratch s;
  // This test program carries the version where the application does: both link the core.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Reads the running test binary as a file and compares the result with the constant compiled
  // into it, so the stamp and the reader cannot drift apart unnoticed.
  auto own = read_build_version(self);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, core::app_version());
  const fs::path stripped = s.dir / "stripped";
  // strip drops the symbol table, so the version has to be found without looking up a symbol by
  // name. The test needs the strip tool on the path.
  ASSERT_EQ(std::system(("strip -o '" + stripped.string() + "' '" + self.string() + "'").c_str()), 0);
  EXPECT_EQ(read_build_version(stripped).value_or(""), core::app_version());

  spit(s.dir / "rc", qt::stamped_build(s.dir / "b", "2.0.0-rc.1"));
  EXPECT_EQ(read_build_version(s.dir / "rc").value_or(""), "2.0.0-rc.1");
  // Stamped in the proper place, but "latest" is not a semantic version, so finding the stamp is
  // not enough.
  spit(s.dir / "garbage", qt::stamped_build(s.dir / "b", "latest"));
  // Would print a valid version if it were executed. It must be refused, which shows that the file
  // is read and not run.
  spit(s.dir / "script", "#!/bin/sh\necho 1.5.0\n");
  // A real program without a stamp, a bad stamp, a script and a path that does not exist all end
  // in the same class of error, "install refused".
  for (const fs::path& bad : {fs::path("/bin/true"), s.dir / "garbage", s.dir / "script", s.dir / "missing"}) {
    auto r = read_build_version(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("install refused"), std::string::npos) << r.error();
  }
}

TEST(Progress, StartedProgressFinishedArithmetic) {
  using K = DownloadEvent::Kind;
  ProgressState p;
  // Started carries the total. Each Progress event carries the size of its own chunk, not a
  // running sum: 4, then 4 + 496 = 500, then 1000 of 1000 bytes.
  p.apply({K::Started, 1000, 0});
  p.apply({K::Progress, {}, 4});  // 0.4 % rounds to 0, shown as at least 1
  EXPECT_EQ(p.percent, 1);
  p.apply({K::Progress, {}, 496});
  EXPECT_EQ(p.percent, 50);
  p.apply({K::Progress, {}, 500});  // complete download stays at 95 until Finished
  EXPECT_EQ(p.percent, 95);
  // Only Finished moves the display past 95, so a full byte count alone never looks like a
  // completed update.
  p.apply({K::Finished, {}, 0});
  EXPECT_EQ(p.percent, 96);

  // Without a total there is no ratio to show. The percentage still climbs, up to the same limit
  // of 95, while the bytes are counted exactly: 60 chunks of 10 make 600.
  ProgressState unknown;
  unknown.apply({K::Started, std::nullopt, 0});
  for (int i = 0; i < 60; ++i) unknown.apply({K::Progress, {}, 10});
  EXPECT_EQ(unknown.percent, 95);
  EXPECT_EQ(unknown.downloaded, 600u);
}

// The updater against the feed server: a signed artifact, feeds at both endpoints.
class UpdaterServed : public ::testing::Test {
 protected:
  // Members are initialized in the order of declaration: the folder comes before the paths and the
  // build derived from it, and env before the client made from it. Keep that order when adding a
  // field.
  Scratch s;
  FakeUpdateFeed feed;
  core::Env env;
  std::shared_ptr<platform::HttpClient> http = platform::curl::make_http_client(env);
  fs::path exe = s.dir / "bin" / "quillorin";
  fs::path downloads = s.dir / "downloads";
  const std::string new_build = qt::stamped_build(s.dir / "builds", "1.5.0");

  // The installed program is the plain text "old build", so a test can tell by comparing the
  // content whether the executable was replaced.
  void SetUp() override {
    fs::create_directories(exe.parent_path());
    fs::create_directories(downloads);
    spit(exe, "old build");
  }

  // Describes an installation at version 1.4.3. Without arguments it names two endpoints on the
  // fake server, asked in this order; a test that passes its own list replaces both.
  UpdaterSettings settings(std::vector<std::string> endpoints = {}) {
    if (endpoints.empty()) endpoints = {feed.base() + "/latest.json", feed.base() + "/downloads/latest.json"};
    return {endpoints, qt::base64(Keys::main->public_key_text()), "1.4.3", exe, downloads};
  }

  std::string feed_json(const std::string& version, const std::string& signature) {
    // The values are pasted into the JSON without escaping, so they must not contain quotes,
    // backslashes or line breaks. Base64 without line breaks meets this.
    return R"({"version":")" + version + R"(","notes":"New things","pub_date":"2026-12-01T00:00:00Z",)" +
           R"("platforms":{"linux-x86_64":{"url":")" + feed.base() + R"(/artifact","signature":")" + signature +
           R"("}}})";
  }

  // Serves the new build with a release signature made by `signer` for `version`; answers that
  // signature (Base64).
  std::string serve_artifact(const std::string& bytes, const MinisignTool& signer, bool chunked = false,
                             const std::string& version = "1.5.0") {
    // The file is signed on disk while the server hands out the same bytes from memory. It stays
    // there after the call, so a test can sign it again with another key.
    const fs::path f = s.dir / "artifact";
    spit(f, bytes);
    feed.serve("/artifact", {200, bytes, chunked});
    return qt::base64(signer.sign_release(f, version));
  }

  bool downloads_empty() const { return fs::is_empty(downloads); }
};

TEST_F(UpdaterServed, FallsThroughToTheSecondEndpointAndOffersOnlyNewerVersions) {
  const std::string sig = serve_artifact(new_build, *Keys::main);
  Updater up(settings(), *http);
  // The first endpoint is missing (404), then garbage; the second answers each time.
  feed.serve("/downloads/latest.json", {200, feed_json("1.5.0", sig)});
  // The result has two layers: an error if the check failed, otherwise an optional that is empty
  // when there is nothing newer. That is why the tests look at found first and at has_value()
  // second.
  auto found = up.check(std::chrono::milliseconds(15'000));
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.5.0");
  EXPECT_EQ((*found)->current_version, "1.4.3");
  EXPECT_EQ((*found)->notes, "New things");
  EXPECT_EQ(feed.hits("/latest.json"), 1);

  feed.serve("/latest.json", {200, "{garbage"});
  // value_or({}) turns a failed check into "no update", so this one expectation covers both
  // layers.
  EXPECT_TRUE(up.check(std::chrono::milliseconds(15'000)).value_or({}).has_value());

  // The same version, an older one, and a pre-release of the installed one, which ranks below it.
  // The second endpoint still offers 1.5.0 here, so a valid answer from the first ends the search
  // even when it brings nothing new.
  for (const char* version : {"1.4.3", "1.4.2", "1.4.3-rc.1"}) {
    feed.serve("/latest.json", {200, feed_json(version, sig)});
    auto none = up.check(std::chrono::milliseconds(15'000));
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value()) << version;
  }
  EXPECT_TRUE(downloads_empty());
  EXPECT_EQ(feed.hits("/artifact"), 0);  // a check downloads nothing
}

TEST_F(UpdaterServed, CheckFailuresNameTheirClass) {
  // Both endpoints broken: the first telling error (the first endpoint's) is reported, as a
  // manifest failure.
  feed.serve("/latest.json", {200, "not json"});
  feed.serve("/downloads/latest.json", {200, R"({"version":"1.5.0","platforms":{}})"});
  auto bad = Updater(settings(), *http).check(std::chrono::milliseconds(15'000));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("manifest"), std::string::npos) << bad.error();

  // An oversized feed is refused, nothing left behind.
  feed.serve("/latest.json", {200, std::string(kMaxFeedBytes + 1, ' ') + "{}", true});
  // The feed above is sent chunked, without an announced length, so its size shows only while it
  // is being read. The 500 here keeps the second endpoint from rescuing the check.
  feed.serve("/downloads/latest.json", {500, ""});
  auto big = Updater(settings(), *http).check(std::chrono::milliseconds(15'000));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("network"), std::string::npos) << big.error();

  // Plain HTTP to another host is never asked.
  auto insecure =
      Updater(settings({"http://updates.quillorin.app/latest.json"}), *http).check(std::chrono::seconds(15));
  ASSERT_FALSE(insecure);
  // The class is "manifest" and not "network": the address itself is refused, before any
  // connection is tried.
  EXPECT_NE(insecure.error().find("manifest"), std::string::npos) << insecure.error();

  // Nobody listening: a network failure.
  auto refused = Updater(settings({"http://127.0.0.1:1/latest.json"}), *http).check(std::chrono::seconds(15));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("network"), std::string::npos) << refused.error();
  EXPECT_TRUE(downloads_empty());
}

TEST_F(UpdaterServed, InstallsASignedNewerBuildKeepingTheOldOne) {
  const std::string sig = serve_artifact(new_build, *Keys::main);
  feed.serve("/latest.json", {200, feed_json("1.5.0", sig)});
  Updater up(settings(), *http);
  auto found = up.check(std::chrono::milliseconds(15'000));
  ASSERT_TRUE(found && found->has_value());

  std::vector<DownloadEvent::Kind> kinds;
  ProgressState progress;
  // The events are recorded and also fed to a ProgressState, so the order of the events and the
  // sums made from them are checked on a real download.
  auto done = up.download_and_install(**found, [&](const DownloadEvent& e) {
    kinds.push_back(e.kind);
    progress.apply(e);
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(slurp(exe), new_build);
  // A download is stored readable and writable by its owner only, so the execute permission has to
  // be added by the installation.
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(slurp(previous_path(exe)), "old build");
  // At least one Started, one Progress and one Finished. How many Progress events arrive depends
  // on how the network splits the body, so the exact number is left open.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), DownloadEvent::Kind::Started);
  EXPECT_EQ(kinds.back(), DownloadEvent::Kind::Finished);
  // The artifact is not sent chunked, so its length is announced and the total is known.
  EXPECT_EQ(progress.total, new_build.size());
  EXPECT_EQ(progress.downloaded, new_build.size());
  EXPECT_TRUE(downloads_empty());
  // Has to come before the folder is listed below, since until then the previous build lies beside
  // the executable.
  remove_previous(exe);
  EXPECT_FALSE(fs::exists(previous_path(exe)));
  EXPECT_EQ(fs::directory_iterator(exe.parent_path())->path(), exe);  // no staged copy left
}

TEST_F(UpdaterServed, RefusesTamperedForeignAndNotNewerArtifactsAndKeepsTheRunningBuild) {
  Updater up(settings(), *http);
  struct Case {
    const char* name;
    UpdateInfo update;
    const char* word;
  };
  const std::string good_sig = serve_artifact(new_build, *Keys::main);
  // Signs the very file that serve_artifact left behind, with the same version, so the key is all
  // that differs from the good signature.
  const std::string foreign_sig = qt::base64(Keys::other->sign_release(s.dir / "artifact", "1.5.0"));
  const std::string url = feed.base() + "/artifact";
  // These offers are built by hand and skip check(), so download_and_install has to apply the
  // rules on version, address and signature itself. The two empty fields play no part here.
  std::vector<Case> cases = {
      {"wrong key", {"1.4.3", "1.5.0", {}, {}, url, foreign_sig}, "signature"},
      {"unsigned", {"1.4.3", "1.5.0", {}, {}, url, ""}, "signature"},
      {"equal version", {"1.4.3", "1.4.3", {}, {}, url, good_sig}, "manifest"},
      {"older version", {"1.4.3", "1.0.0", {}, {}, url, good_sig}, "manifest"},
      {"plain http", {"1.4.3", "1.5.0", {}, {}, "http://example.com/a", good_sig}, "manifest"},
  };
  for (const auto& c : cases) {
    // Finished must not be reported for a refused artifact: a progress display would show 96 % for
    // something that is never installed.
    bool finished = false;
    auto r = up.download_and_install(
        c.update, [&](const DownloadEvent& e) { finished = finished || e.kind == DownloadEvent::Kind::Finished; });
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.word), std::string::npos) << c.name << ": " << r.error();
    EXPECT_FALSE(finished) << c.name;
  }
  // Tampered after signing: the served bytes differ from the signed ones by one byte.
  std::string tampered = new_build;
  tampered[3] ^= 1;
  feed.serve("/artifact", {200, tampered});
  // An empty callback is allowed; the caller need not listen to the progress.
  auto r = up.download_and_install({"1.4.3", "1.5.0", {}, {}, url, good_sig}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("signature"), std::string::npos) << r.error();

  EXPECT_EQ(slurp(exe), "old build");
  EXPECT_FALSE(fs::exists(previous_path(exe)));
  EXPECT_TRUE(downloads_empty());
}

TEST_F(UpdaterServed, DownloadBoundRefusesAnnouncedAndChunkedOversizeLeavingNothing) {
  auto dir = TempDir::make(downloads);
  ASSERT_TRUE(dir) << dir.error();
  // With false the server announces 5000 bytes, so the excess is known from the header; with true
  // the length is unknown and the limit must act while bytes arrive. Both have to give the same
  // message.
  for (bool chunked : {false, true}) {
    feed.serve("/big", {200, std::string(5000, 'b'), chunked});
    auto r = download_to_file(*http, feed.base() + "/big", *dir, 4096, {}, {});
    ASSERT_FALSE(r) << chunked;
    EXPECT_EQ(r.error(), "network error: the download is larger than 4096 bytes");
    EXPECT_TRUE(fs::is_empty(dir->path())) << chunked;
    // The limit is inclusive: 5000 bytes pass a limit of 5000. The result owns its file, which is
    // removed at the end of this round, so the folder is empty again when the next round checks
    // it.
    auto fits = download_to_file(*http, feed.base() + "/big", *dir, 5000, {}, {});
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_EQ(slurp(fits->path()).size(), 5000u);
    // Exactly owner read and write, whatever the umask of the test run: other users can neither
    // read nor change the file.
    EXPECT_EQ(fs::status(fits->path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_TRUE(fs::is_empty(dir->path()));  // the accepted files went with their owners
  auto missing = download_to_file(*http, feed.base() + "/nothing", *dir, 4096, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
  EXPECT_TRUE(fs::is_empty(dir->path()));
}

TEST_F(UpdaterServed, WhatIsInstalledIsWhatWasVerifiedWhateverTheNameHoldsAfterTheCheck) {
  const std::string sig = serve_artifact(new_build, *Keys::main);
  // Carries the same version stamp as the genuine build, so the version check would accept it.
  // Only the comparison of the content after the installation tells the two apart.
  const std::string evil = qt::stamped_build(s.dir / "evil", "1.5.0") + "planted";
  const fs::path evil_file = s.dir / "evil-build";
  spit(evil_file, evil);
  Updater up(settings(), *http);
  const UpdateInfo update{"1.4.3", "1.5.0", {}, {}, feed.base() + "/artifact", sig};
  // What a user who may write the download folder can do between the check and the copy.
  struct Case {
    const char* name;
    // Runs between download(), which verifies the artifact, and install(), which copies it. This
    // is the reason the two steps are called separately here.
    std::function<void(const VerifiedArtifact&)> swap;
  } cases[] = {
      {"another build renamed over the file",
       [&](const VerifiedArtifact& a) {
         // Copied under another name and then renamed over the file, so the name leads to a new
         // file while the verified one lives on for whoever still has it open.
         fs::copy_file(evil_file, a.dir.path() / "planted");
         fs::rename(a.dir.path() / "planted", a.file);
       }},
      {"a FIFO in its place",
       [&](const VerifiedArtifact& a) {
         // Opening a FIFO for reading by its name would block, because nobody writes to it; an
         // installation that went back to the path would hang here.
         fs::remove(a.file);
         ASSERT_EQ(::mkfifo(a.file.c_str(), 0600), 0);
       }},
      {"the private folder moved away and another put in its place",
       [&](const VerifiedArtifact& a) {
         // After the move the stored path leads to the new folder, so holding on to the folder's
         // name protects no better than holding on to the file's name.
         fs::rename(a.dir.path(), s.dir / "moved-away");
         fs::create_directories(a.dir.path());
         fs::copy_file(evil_file, a.file);
       }},
  };
  for (const auto& c : cases) {
    // Each round installs successfully, so the old content is put back. Otherwise the next round
    // would find new_build there without having installed anything.
    spit(exe, "old build");
    auto artifact = up.download(update, {});
    ASSERT_TRUE(artifact) << c.name << ": " << artifact.error();
    c.swap(*artifact);
    auto done = up.install(*artifact);
    ASSERT_TRUE(done) << c.name << ": " << done.error();
    // Expects success with the genuine bytes, not a refusal: install() has to work from what it
    // has held since the verification and must not look the path up again.
    EXPECT_EQ(slurp(exe), new_build) << c.name;
    fs::remove_all(s.dir / "moved-away");
  }
}

TEST_F(UpdaterServed, AFolderAnotherUserMayChangeIsNoDownloadFolder) {
  const std::string sig = serve_artifact(new_build, *Keys::main);
  const UpdateInfo update{"1.4.3", "1.5.0", {}, {}, feed.base() + "/artifact", sig};
  const fs::path shared = s.dir / "shared";
  fs::create_directories(shared);
  // Without the sticky bit, whoever may write to a folder may rename or remove entries of others
  // in it. With the bit only the owner of an entry, the owner of the folder or root may, which is
  // why a folder like /tmp is accepted.
  struct Case {
    const char* name;
    fs::perms mode;
    bool safe;
  } cases[] = {
      {"written by all, no sticky bit", fs::perms::all, false},
      {"written by the group", fs::perms::owner_all | fs::perms::group_all, false},
      {"written by all with the sticky bit", fs::perms::all | fs::perms::sticky_bit, true},
      {"this user's own", fs::perms::owner_all, true},
  };
  for (const auto& c : cases) {
    // Set explicitly, because the umask would have taken away some of these bits when the folder
    // was created.
    fs::permissions(shared, c.mode);
    // The installed version stays 1.4.3 in every round, so 1.5.0 still counts as newer after an
    // earlier round has installed it.
    UpdaterSettings with = settings();
    with.download_dir = shared;
    auto r = Updater(with, *http).download_and_install(update, {});
    EXPECT_EQ(static_cast<bool>(r), c.safe) << c.name << ": " << (r ? "" : r.error());
    if (!c.safe) {
      EXPECT_EQ(r.error(), "install failed: the download folder " + shared.string() + " may be changed by other users")
          << c.name;
    }
    // Holds after success as well as refusal: the update's own subfolder is gone as soon as the
    // call returns.
    EXPECT_TRUE(fs::is_empty(shared)) << c.name;
  }
  // Giving a folder to another user takes root, so this part is skipped in an ordinary run.
  if (::geteuid() == 0) {
    // A folder another user owns, however narrow.
    fs::permissions(shared, fs::perms::owner_all);
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(TempDir::make(shared));
  }

  // The temporary folder is passed over for the runtime folder, then the cache folder; with
  // neither the refusal names the temporary folder.
  const fs::path runtime = s.dir / "runtime";
  const fs::path home = s.dir / "home";
  fs::create_directories(runtime);
  fs::permissions(shared, fs::perms::all);
  // Takes the folder back if the root-only part gave it away, so that its mode alone is the reason
  // for the refusals below. In an ordinary run it changes nothing.
  ASSERT_EQ(::chown(shared.c_str(), ::geteuid(), ::getegid()), 0);
  // The scratch folder comes from mkdtemp, which creates it for its owner alone, so the temporary
  // folder is good enough and no fallback is needed.
  EXPECT_EQ(choose_download_dir(core::Env({{"TMPDIR", s.dir.string()}})).value_or(""), s.dir);
  EXPECT_EQ(
      choose_download_dir(core::Env({{"TMPDIR", shared.string()}, {"XDG_RUNTIME_DIR", runtime.string()}})).value_or(""),
      runtime);
  EXPECT_EQ(choose_download_dir(core::Env({{"TMPDIR", shared.string()}, {"HOME", home.string()}})).value_or(""),
            home / ".cache");
  // Both folders named are open to others and HOME is not set, so there is no candidate left.
  auto none = choose_download_dir(core::Env({{"TMPDIR", shared.string()}, {"XDG_RUNTIME_DIR", shared.string()}}));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find(shared.string() + " may be changed by other users"), std::string::npos) << none.error();
}

TEST_F(UpdaterServed, TheSignatureMustVouchForTheOfferedVersionAndPlatform) {
  Updater up(settings(), *http);
  const std::string url = feed.base() + "/artifact";
  // Each artifact gets a genuine signature from the right key, and only its trusted comment does
  // not fit the offer of 1.5.0 for linux-x86_64. In the first row build and comment agree with
  // each other on 1.4.2, so only comparing them with the offer reveals the downgrade.
  struct Case {
    const char* name;
    std::string bytes;
    std::string comment;
  } cases[] = {
      // A genuine build of an older release, offered under a newer version.
      {"older build offered as newer", qt::stamped_build(s.dir / "older", "1.4.2"), qt::release_comment("1.4.2")},
      {"signed as another version", new_build, qt::release_comment("1.5.1")},
      {"signed for another platform", new_build, qt::release_comment("1.5.0", "windows-x86_64")},
      {"no version in the comment", new_build, "timestamp:0"},
  };
  for (const auto& c : cases) {
    spit(s.dir / "artifact", c.bytes);
    feed.serve("/artifact", {200, c.bytes});
    const std::string sig = qt::base64(Keys::main->sign(s.dir / "artifact", false, c.comment));
    feed.serve("/latest.json", {200, feed_json("1.5.0", sig)});
    // Refused by the check, before anything is downloaded...
    const int hits = feed.hits("/artifact");
    auto found = up.check(15s);
    ASSERT_FALSE(found) << c.name;
    EXPECT_NE(found.error().find("signature"), std::string::npos) << c.name << ": " << found.error();
    // Compared with the count taken just before the check, not with zero: the direct calls at the
    // end of earlier rounds may have fetched the artifact.
    EXPECT_EQ(feed.hits("/artifact"), hits) << c.name;
    // ...and by the download, whatever a caller hands in.
    auto r = up.download_and_install({"1.4.3", "1.5.0", {}, {}, url, sig}, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find("signature"), std::string::npos) << c.name << ": " << r.error();
  }
  EXPECT_EQ(slurp(exe), "old build");
  EXPECT_FALSE(fs::exists(previous_path(exe)));
  EXPECT_TRUE(downloads_empty());
}

TEST_F(UpdaterServed, ABuildSignedByTheReleaseScriptInstalls) {
  // The test needs QUILLORIN_SOURCE_DIR in its environment, pointing to the source tree, to find
  // the script.
  const fs::path script = fs::path(core::process_env().get("QUILLORIN_SOURCE_DIR")) / "scripts" / "sign-update";
  const fs::path artifact = s.dir / "artifact";
  spit(artifact, new_build);
  // Runs the script with the secret key, the artifact and the version. Its standard output, the
  // signature, goes to the file "sig"; the shell empties that file on each run, so nothing of a
  // refused attempt remains. The result is 0 only if the script succeeded.
  auto sign = [&](const std::string& version) {
    const std::string cmd = "'" + script.string() + "' '" + Keys::main->secret_key.string() + "' '" +
                            artifact.string() + "' " + version + " >'" + (s.dir / "sig").string() + "' 2>/dev/null";
    return std::system(cmd.c_str());
  };
  // The script will not sign a build as a version it does not carry.
  EXPECT_NE(sign("1.5.1"), 0);
  ASSERT_EQ(sign("1.5.0"), 0);
  // The signature goes into a JSON string, where a raw line break is not allowed, so the one at
  // the end of the output is trimmed.
  const std::string sig(core::trim(slurp(s.dir / "sig")));
  feed.serve("/artifact", {200, new_build});
  feed.serve("/latest.json", {200, feed_json("1.5.0", sig)});
  Updater up(settings(), *http);
  auto found = up.check(15s);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  auto done = up.download_and_install(**found, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(slurp(exe), new_build);
}

TEST_F(UpdaterServed, ABuildThatDoesNotCarryItsSignedVersionIsNotInstalled) {
  Updater up(settings(), *http);
  const std::string url = feed.base() + "/artifact";
  // Signed as 1.5.0 by mistake: the build itself says 1.4.2, or carries no version at all.
  for (const std::string& bytes : {qt::stamped_build(s.dir / "older", "1.4.2"), std::string("not a build")}) {
    // The signature is genuine and its comment says 1.5.0, so every check on the signature passes.
    // The contradiction lies only in the bytes, which is why the error below is "install refused"
    // and not one about the signature.
    const std::string sig = serve_artifact(bytes, *Keys::main);
    auto r = up.download_and_install({"1.4.3", "1.5.0", {}, {}, url, sig}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("install refused: ", 0), 0u) << r.error();
  }
  EXPECT_EQ(slurp(exe), "old build");
  EXPECT_FALSE(fs::exists(previous_path(exe)));
  EXPECT_EQ(fs::directory_iterator(exe.parent_path())->path(), exe);  // nothing staged beside it
  EXPECT_TRUE(downloads_empty());
}

TEST_F(UpdaterServed, StalledAndTricklingDownloadsEndWithinTheirBoundLeavingNothing) {
  UpdaterSettings bounded = settings();
  // Both limits are lowered so that the test takes seconds. They complement each other:
  // stall_limit ends a transfer in which nothing arrives, floor_rate one that keeps moving but too
  // slowly.
  bounded.stall_limit = 1000ms;
  bounded.floor_rate = 1024;
  Updater up(bounded, *http);
  const std::string sig = serve_artifact(new_build, *Keys::main);
  // The trickling server sends about 20 bytes in 1000 ms, far below 1024, but its pauses of 50 ms
  // never reach the stall limit. The stalled one stops for good after 1000 bytes. Each row
  // therefore needs its own limit.
  struct Case {
    const char* name;
    FakeUpdateFeed::File file;
    const char* says;
  } cases[] = {
      {"stalled after 1000 bytes", {200, new_build, false, 0ms, 0ms, 1000}, "no data arrived for 1000 ms"},
      {"one byte every 50 ms", {200, new_build, false, 0ms, 50ms}, "fewer than 1024 bytes arrived in 1000 ms"},
  };
  for (const auto& c : cases) {
    feed.serve("/artifact", c.file);
    const auto start = std::chrono::steady_clock::now();
    auto r = up.download_and_install({"1.4.3", "1.5.0", {}, {}, feed.base() + "/artifact", sig}, {});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find("timeout"), std::string::npos) << c.name << ": " << r.error();
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.name << ": " << r.error();
    // Unbounded, either would hold the download for the half hour of the body limit.
    EXPECT_LT(took, 10s) << c.name;
    EXPECT_TRUE(downloads_empty()) << c.name;
  }
  EXPECT_EQ(slurp(exe), "old build");
}

TEST_F(UpdaterServed, OneDeadlineCoversTheWholeCheck) {
  const std::string sig = serve_artifact(new_build, *Keys::main);
  // The head comes within the limit, then the body trickles: each phase alone stays inside it.
  feed.serve("/latest.json", {200, feed_json("1.5.0", sig), false, 2500ms, 100ms});
  // A single endpoint, so that the time measured belongs to one request and no second one follows
  // it.
  Updater up(settings({feed.base() + "/latest.json"}), *http);
  const auto start = std::chrono::steady_clock::now();
  auto r = up.check(3000ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timeout"), std::string::npos) << r.error();
  // The head takes 2500 ms. A limit that started afresh for the body would end at 2500 + 3000 =
  // 5500 ms, one for the whole check at 3000 ms. The bound of 4500 lies between them and leaves
  // room for a slow machine.
  EXPECT_LT(took, 4500ms) << "a limit per phase ends it only at 5.5 s";
  EXPECT_TRUE(downloads_empty());
}

TEST_F(UpdaterServed, RedirectsAreJudgedByTheSameRuleAsTheAddresses) {
  const std::string sig = serve_artifact(new_build, *Keys::main);
  Updater up(settings(), *http);
  // From loopback to loopback: followed.
  feed.serve("/latest.json", {302, "", false, 0ms, 0ms, std::nullopt, feed.base() + "/real.json"});
  feed.serve("/real.json", {200, feed_json("1.5.0", sig)});
  auto found = up.check(15s);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());

  // From loopback to plain HTTP on a named host, however it is written: refused, for the feed
  // (the second endpoint's 404 does not hide it) and for the artifact.
  for (const std::string to :
       {"http://updates.quillorin.app/latest.json", "http://127.0.0.1:1@updates.quillorin.app/"}) {
    feed.serve("/latest.json", {302, "", false, 0ms, 0ms, std::nullopt, to});
    // The endpoint itself is a loopback address and passes the rule; only the target of the
    // redirect breaks it. Checking the configured address alone would therefore not be enough.
    auto refused = up.check(15s);
    ASSERT_FALSE(refused) << to;
    EXPECT_NE(refused.error().find("redirect refused: the update address is not HTTPS"), std::string::npos)
        << refused.error();
    feed.serve("/moved", {302, "", false, 0ms, 0ms, std::nullopt, to});
    // The artifact takes the same route: /moved is an allowed address and the version is newer, so
    // the refusal has to come from following the redirect.
    auto r = up.download_and_install({"1.4.3", "1.5.0", {}, {}, feed.base() + "/moved", sig}, {});
    ASSERT_FALSE(r) << to;
    EXPECT_NE(r.error().find("redirect refused"), std::string::npos) << r.error();
  }
  EXPECT_EQ(slurp(exe), "old build");
  EXPECT_TRUE(downloads_empty());
}

TEST_F(UpdaterServed, TheFirstErrorThatIsNotNotFoundIsReported) {
  Updater up(settings(), *http);
  feed.serve("/latest.json", {200, "{garbage"});
  auto first = up.check(15s);  // the second endpoint answers 404
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("update manifest invalid"), std::string::npos) << first.error();

  // The reverse order: a 404 says only that an endpoint has nothing, so the garbage from the
  // second one is the more telling error and is reported although it came later.
  feed.serve("/latest.json", {404, ""});
  feed.serve("/downloads/latest.json", {200, "{garbage"});
  auto second = up.check(15s);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("update manifest invalid"), std::string::npos) << second.error();

  // With nothing but 404s there is no better error to prefer, so the 404 itself is reported.
  feed.serve("/downloads/latest.json", {404, ""});
  auto neither = up.check(15s);
  ASSERT_FALSE(neither);
  EXPECT_NE(neither.error().find("404"), std::string::npos) << neither.error();
}

TEST_F(UpdaterServed, AStartRemovesWhatAnInterruptedUpdateLeftBehindButNotWhatAnotherInstanceWrites) {
  const fs::path bin = exe.parent_path();
  // Made up to match what an interrupted update leaves: a staged build beside the executable,
  // here, and a private download folder, below. Both names end in six random characters.
  spit(bin / ".quillorin.new-AbC123", std::string(100'000, 'x'));
  fs::create_directories(downloads / "quillorin-update-Xy12Zq");
  spit(downloads / "quillorin-update-Xy12Zq" / ".download-abcdef", std::string(100'000, 'y'));
  // Names that only look alike stay.
  const std::vector<fs::path> kept = {exe, bin / ".quillorin.new-AbC1234", bin / ".other.new-AbC123",
                                      downloads / "quillorin-update-keep", downloads / "notes-Xy12Zq"};
  // The executable already exists from SetUp and is not overwritten, so it keeps its "old build"
  // content.
  for (const fs::path& p : kept)
    if (!fs::exists(p)) spit(p, "keep");
  // Another instance's download under way (a start with another runtime folder, so another
  // instance lock, runs this too): its folder is locked while the download lives.
  const std::string sig = serve_artifact(new_build, *Keys::main);
  // The Updater here is a temporary and is gone after this statement. The artifact it returned
  // keeps its folder, and the lock on it, alive by itself.
  auto under_way = Updater(settings(), *http).download({"1.4.3", "1.5.0", {}, {}, feed.base() + "/artifact", sig}, {});
  ASSERT_TRUE(under_way) << under_way.error();
  // Runs while under_way still holds its download, so it has to tell two folders with the same
  // kind of name apart by the lock alone.
  remove_stale_update_files(exe, downloads);
  EXPECT_FALSE(fs::exists(bin / ".quillorin.new-AbC123"));
  EXPECT_FALSE(fs::exists(downloads / "quillorin-update-Xy12Zq"));
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(slurp(under_way->file), new_build);
  // A different Updater installs the artifact after the cleanup, which shows that the download is
  // still usable and not merely present.
  EXPECT_TRUE(Updater(settings(), *http).install(*under_way));
  EXPECT_EQ(slurp(exe), new_build);
}

}  // namespace

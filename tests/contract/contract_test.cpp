// Runs every tests/contract/*.jsonl fixture through a qcmd Session in a fresh per-user tree, and the
// real qcmd executable once through a pipe. The fixture format is in README.md beside this file.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/build_info.h"
#include "core/env.h"
#include "core/json.h"
#include "qcmd/session.h"
#include "support/fake_speech_peer.h"
#include "support/fake_chat_peer.h"

namespace quillorin::qcmd {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A fresh temporary tree: data/ (XDG_DATA_HOME), config/ (XDG_CONFIG_HOME), home/ (HOME) and
// scratch/ (for paths outside the application directory). Removed with everything in it.
class TempTree {
 public:
  // Throws when the directory cannot be made, so a test never runs against a half-built tree. The
  // application directory itself is not created here; whatever needs it has to make it.
  TempTree() {
    std::string base = core::process_env().get("TMPDIR");
    if (base.empty()) base = "/tmp";
    std::string pattern = base + "/quillorin-contract-XXXXXX";
    // mkdtemp writes the generated name over the six X characters in place, so it needs a
    // writable, NUL-terminated copy of the pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = buf.data();
    for (const char* d : {"data", "config", "home", "scratch"}) fs::create_directories(root_ / d);
  }
  ~TempTree() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing a filesystem
    // error out of a destructor.
    fs::remove_all(root_, ec);
  }
  // A copy would name the same directory, and the first of the two to be destroyed would delete it
  // under the other.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& root() const { return root_; }
  fs::path app_dir() const { return root_ / "data" / "com.quillorin.app"; }

  // The whole environment given to a session or child process, not an addition to the caller's.
  // HOME points into the tree too, so a lookup that falls back to it does not reach the real
  // user's files.
  std::map<std::string, std::string> env_vars() const {
    std::map<std::string, std::string> vars = {
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"HOME", (root_ / "home").string()},
    };
    // Passed on only when the test process has it, so an unset PATH stays unset instead of
    // becoming empty.
    if (auto path = core::process_env().lookup("PATH")) vars.emplace("PATH", *path);
    return vars;
  }

 private:
  fs::path root_;
};

// Escapes a string for use between quotes that are already there. For a"b the dump is the six
// characters "a\"b", and cutting the outer quotes leaves a\"b.
std::string json_escaped(const std::string& s) {
  std::string quoted = Json(s).dump();
  return quoted.substr(1, quoted.size() - 2);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again without end. The placeholder must not be empty, because an empty string is
  // found at every position.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// "<any>" matches anything, "<re:PATTERN>" a string by ECMAScript search; objects match member by
// member in any order; numbers match by value and by kind (integer vs. fraction or exponent).
bool matches(const Json& expected, const Json& actual, std::string& why) {
  if (expected.is_string()) {
    const auto& s = expected.get_ref<const std::string&>();
    if (s == "<any>") return true;
    // The pattern is what lies between the four-character prefix and the final bracket: <re:^a$>
    // has 8 characters, so substr(4, 3) gives ^a$.
    if (s.size() >= 5 && s.rfind("<re:", 0) == 0 && s.back() == '>') {
      if (!actual.is_string()) return false;
      try {
        // A search is satisfied by any part of the string, so a fixture that means the whole
        // string has to write ^ and $ itself.
        return std::regex_search(actual.get<std::string>(), std::regex(s.substr(4, s.size() - 5)));
      } catch (const std::regex_error& e) {
        // The only place that fills why. A broken pattern would otherwise look like an ordinary
        // mismatch.
        why = std::string("bad pattern: ") + e.what();
        return false;
      }
    }
    return actual == expected;
  }
  if (expected.is_object()) {
    // Equal sizes, together with finding each expected member, rule out extra members in the
    // actual object. A fixture therefore has to list them all, with <any> for values that vary.
    if (!actual.is_object() || actual.size() != expected.size()) return false;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      auto found = actual.find(it.key());
      if (found == actual.end() || !matches(it.value(), *found, why)) return false;
    }
    return true;
  }
  if (expected.is_array()) {
    // Arrays, unlike objects, are compared by position and must have the same length.
    if (!actual.is_array() || actual.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (!matches(expected[i], actual[i], why)) return false;
    }
    return true;
  }
  if (expected.is_number()) {
    // The kind is tested separately because Json equality treats 1 and 1.0 as equal, and a reply
    // that changed from one to the other should fail.
    return actual.is_number() && expected.is_number_float() == actual.is_number_float() && expected == actual;
  }
  return expected == actual;
}

// One fixture line, kept with its number and its text after substitution so that a later failure
// can point at it and print it.
struct Line {
  int number;
  std::string text;
  Json value;
};

// Runs one fixture file; every mismatch is a test failure naming file and line.
class FixtureRun {
 public:
  // The session takes its environment from tree_, so tree_ has to be declared before session_:
  // members are initialised in declaration order, whatever the order written here.
  explicit FixtureRun(fs::path file) : file_(std::move(file)), session_(tree_.env_vars()) {}

  // A request is executed as soon as its line is read, but its output is compared only when the
  // next request, the next directive or the end of the file shows that its expected lines are
  // complete.
  void run() {
    std::ifstream in(file_);
    ASSERT_TRUE(in) << "cannot open " << file_;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      if (!text.empty() && text.back() == '\r') text.pop_back();
      auto first = text.find_first_not_of(" \t");
      // Skipped before substitution, so a placeholder inside a comment line does not start the
      // chat peer.
      if (first == std::string::npos || text[first] == '#') continue;
      substitute(text);
      // With exceptions turned off, bad text gives a discarded value, which becomes a failure for
      // this line while the rest of the fixture still runs.
      Json value = Json::parse(text, nullptr, false);
      if (value.is_discarded() || !value.is_object()) {
        ADD_FAILURE() << where(number) << "not a JSON object: " << text;
        continue;
      }
      if (value.contains("cmd")) {
        finish_request();
        request_ = Line{number, text, value};
        // The session gets the fixture's own text, not the parsed value written out again, so its
        // parsing is tested as well.
        actual_ = session_.handle_line(text);
      } else if (is_directive(value)) {
        // Closes the pending request before the directive changes files or settings. Expected
        // lines must therefore follow their request directly; one placed after a directive is
        // reported as having no request.
        finish_request();
        directive(number, value);
      } else if (value.contains("ok") || value.contains("err") || value.contains("event")) {
        if (!request_) {
          ADD_FAILURE() << where(number) << "expected output before any request";
          continue;
        }
        expected_.push_back(Line{number, text, value});
      } else {
        ADD_FAILURE() << where(number) << "neither a request, an expected output nor a directive: " << text;
      }
    }
    // The last request has no later line to trigger its comparison.
    finish_request();
  }

 private:
  std::string where(int number) const { return file_.filename().string() + ":" + std::to_string(number) + ": "; }

  void substitute(std::string& text) {
    // Substitution happens on raw JSON text before it is parsed, so paths go in escaped; a quote
    // or backslash in one would otherwise break the line.
    replace_all(text, "{{appdir}}", json_escaped(tree_.app_dir().string()));
    replace_all(text, "{{scratch}}", json_escaped((tree_.root() / "scratch").string()));
    replace_all(text, "{{speech_peer}}", json_escaped(speech_peer_.http_base()));
    // The search comes first because calling chat_peer() starts the peer, and arguments are
    // evaluated even when there is nothing to replace.
    if (text.find("{{chat_peer}}") != std::string::npos) replace_all(text, "{{chat_peer}}", chat_peer().base_url());
  }

  // Started by the first fixture line that needs it.
  testing::FakeChatPeer& chat_peer() {
    if (!chat_peer_) chat_peer_ = std::make_unique<testing::FakeChatPeer>();
    return *chat_peer_;
  }

  // Accepts an object with exactly one member whose key is listed. The list has to stay in step
  // with the branches of directive(): a key added only here would be accepted and silently do
  // nothing.
  static bool is_directive(const Json& v) {
    if (v.size() != 1) return false;
    const std::string& key = v.begin().key();
    return key == "env" || key == "write" || key == "mkdir" || key == "remove" || key == "expect_file" ||
           key == "expect_no_file" || key == "speech_peer" || key == "chat_reply" || key == "expect_chat_requests";
  }

  // Joining with an absolute path yields that path alone, which is how a fixture reaches
  // {{scratch}} from here. A value that is not a string throws and is reported by directive().
  fs::path resolve(const Json& path) const { return tree_.app_dir() / path.get<std::string>(); }

  void directive(int number, const Json& v) {
    const std::string& key = v.begin().key();
    const Json& arg = v.begin().value();
    // A missing member, a wrong type or a failed file operation becomes a failure on this line,
    // and the run goes on.
    try {
      if (key == "env") {
        for (auto it = arg.begin(); it != arg.end(); ++it) {
          // A null removes the variable, which is different from setting it to an empty string.
          // Changes stay in force for the rest of the fixture.
          if (it.value().is_null()) {
            session_.env().unset(it.key());
          } else {
            session_.env().set(it.key(), it.value().get<std::string>());
          }
        }
      } else if (key == "write") {
        fs::path path = resolve(arg.at("path"));
        // The tree starts without an application directory, so the first write has to create the
        // parents.
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << arg.at("text").get<std::string>();
        // One check covers both steps: a failed open leaves the stream in a failed state, and the
        // write then does nothing.
        if (!out) ADD_FAILURE() << where(number) << "cannot write " << path;
      } else if (key == "mkdir") {
        fs::create_directories(resolve(arg));
      } else if (key == "expect_file") {
        fs::path path = resolve(arg.at("path"));
        std::ifstream in(path, std::ios::binary);
        if (!in) {
          ADD_FAILURE() << where(number) << "missing file " << path;
          return;
        }
        std::stringstream content;
        content << in.rdbuf();
        const std::string want = arg.at("text").get<std::string>();
        // Compared byte for byte; <any> and <re:...> have no special meaning in file contents.
        if (content.str() != want) {
          ADD_FAILURE() << where(number) << "content of " << arg.at("path").get<std::string>() << "\n  expected "
                        << Json(want).dump() << "\n    actual " << Json(content.str()).dump();
        }
      } else if (key == "speech_peer") {
        // Members left out mean status 200, an empty body and a peer that does answer.
        auto reply = [](const Json& r) {
          quillorin::testing::FakeHttpReply out(r.value("status", 200), r.value("body", std::string()));
          out.never_answer = r.value("never_answer", false);
          return out;
        };
        // Each reply is replaced only when it is named, so a directive can change one and leave
        // the other as it was.
        if (arg.contains("listen")) speech_peer_.set_listen_reply(reply(arg.at("listen")));
        if (arg.contains("health")) speech_peer_.set_health_reply(reply(arg.at("health")));
      } else if (key == "remove") {
        // Removes a directory with its contents, and accepts a path that does not exist.
        fs::remove_all(resolve(arg));
      } else if (key == "expect_no_file") {
        fs::path path = resolve(arg);
        if (fs::exists(path)) ADD_FAILURE() << where(number) << "unexpected file " << path;
      } else if (key == "chat_reply") {
        testing::FakeChatPeer::Reply reply;
        reply.status = arg.value("status", 200);
        // With content, the text is wrapped by the peer's own reply_body; without it, body is sent
        // as given, which allows malformed replies. If both are present, content wins.
        reply.body = arg.contains("content") ? testing::FakeChatPeer::reply_body(arg.at("content").get<std::string>())
                                             : arg.value("body", std::string());
        chat_peer().script(std::move(reply));
      } else if (key == "expect_chat_requests") {
        expect_chat_requests(number, arg);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << where(number) << "bad directive: " << e.what();
    }
  }

  // Every request the chat peer received since the last check, in order, as
  // {"path", "authorization" (null when absent), "body" (parsed JSON)}.
  void expect_chat_requests(int number, const Json& expected) {
    std::vector<testing::FakeChatPeer::Request> all = chat_peer().requests();
    Json actual = Json::array();
    // Starts after the requests that earlier checks covered. With 3 already checked and 5
    // received, only indexes 3 and 4 are compared.
    for (std::size_t i = chat_requests_checked_; i < all.size(); ++i) {
      // A body that is not JSON is kept as a plain string, so it can still be matched and printed.
      Json body = Json::parse(all[i].body, nullptr, false);
      auto auth = all[i].header("Authorization");
      actual.push_back({{"path", all[i].path},
                        {"authorization", auth ? Json(*auth) : Json(nullptr)},
                        {"body", body.is_discarded() ? Json(all[i].body) : body}});
    }
    // Moved forward before the comparison, so a failed check does not make the next one fail over
    // the same requests.
    chat_requests_checked_ = all.size();
    std::string why;
    if (!matches(expected, actual, why)) {
      ADD_FAILURE() << where(number) << "chat requests\n  expected " << expected.dump() << "\n    actual "
                    << actual.dump() << (why.empty() ? "" : "\n  " + why);
    }
  }

  void finish_request() {
    // Nothing is pending before the first request or just after a directive, so callers need not
    // check.
    if (!request_) return;
    std::vector<Json> actual;
    std::string actual_text;
    for (const std::string& line : actual_) {
      actual.push_back(Json::parse(line, nullptr, false));
      actual_text += "\n    " + line;
    }
    // With different counts there is no sound pairing of lines, so both lists are printed whole
    // instead of one mismatch per line.
    if (actual.size() != expected_.size()) {
      std::string expected_text;
      for (const Line& e : expected_) expected_text += "\n    " + e.text;
      ADD_FAILURE() << where(request_->number) << request_->text << "\n  expected " << expected_.size()
                    << " line(s):" << expected_text << "\n  actual " << actual.size() << " line(s):" << actual_text;
    } else {
      for (std::size_t i = 0; i < actual.size(); ++i) {
        std::string why;
        // An output line that is not JSON fails even where the fixture expects <any>.
        if (actual[i].is_discarded() || !matches(expected_[i].value, actual[i], why)) {
          ADD_FAILURE() << where(expected_[i].number) << "for " << request_->text << "\n  expected "
                        << expected_[i].text << "\n    actual " << actual_[i] << (why.empty() ? "" : "\n  " + why);
        }
      }
    }
    // Clearing the request also makes a stray expected line detectable in run().
    request_.reset();
    expected_.clear();
    actual_.clear();
  }

  fs::path file_;
  quillorin::testing::FakeSpeechPeer speech_peer_;
  // Declared before session_, which also means it is destroyed after it: the directories exist for
  // as long as the session does.
  TempTree tree_;
  std::unique_ptr<testing::FakeChatPeer> chat_peer_;
  // How many of the chat peer's requests have already been compared.
  std::size_t chat_requests_checked_ = 0;
  Session session_;
  // The request awaiting comparison; its expected and actual lines are held in the two vectors
  // below.
  std::optional<Line> request_;
  std::vector<Line> expected_;
  std::vector<std::string> actual_;
};

std::vector<std::string> fixture_files() {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(QUILLORIN_CONTRACT_DIR)) {
    if (entry.path().extension() == ".jsonl") out.push_back(entry.path().string());
  }
  // Directory iteration has no specified order; sorting keeps the test order the same from run to
  // run.
  std::sort(out.begin(), out.end());
  return out;
}

class ContractFixture : public ::testing::TestWithParam<std::string> {};

// Each fixture gets its own FixtureRun, so files, variables and peers do not carry over from one
// file to the next.
TEST_P(ContractFixture, RepliesMatch) { FixtureRun(GetParam()).run(); }

INSTANTIATE_TEST_SUITE_P(Fixtures, ContractFixture, ::testing::ValuesIn(fixture_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = fs::path(info.param).stem().string();
                           for (char& c : name) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, and they must be unique: a-b.jsonl and a_b.jsonl would
                             // collide. The cast matters because isalnum is undefined for negative
                             // char values.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// ---- The session's own line handling.

TEST(Session, MalformedRequestsAnswerOneErrorLine) {
  TempTree tree;
  Session session(tree.env_vars());
  // Covers text that is not JSON, an array, a cmd of the wrong type, an object without cmd, and a
  // bare string.
  for (const char* line : {"not json", "[1, 2]", R"({"cmd": 5})", R"({"args": {}})", R"("quit_app")"}) {
    auto out = session.handle_line(line);
    ASSERT_EQ(out.size(), 1u) << line;
    Json reply = Json::parse(out[0]);
    EXPECT_TRUE(reply.contains("err") && reply["err"].is_string()) << line << " -> " << out[0];
  }
}

TEST(Session, DeepRequestsAreRefusedWithOneErrorLine) {
  TempTree tree;
  Session session(tree.env_vars());
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_EQ(session.handle_line(R"({"cmd": "local_polish_transcript", "args": {"rawTranscript": )" + deep + "}}"),
            std::vector<std::string>{R"({"err":"qcmd: recursion limit exceeded: more than 128 levels of nesting"})"});
  // The session goes on answering.
  EXPECT_EQ(session.handle_line(R"({"cmd": "get_build_fingerprint"})").size(), 1u);
}

TEST(Session, PrintsEventsThenTheReplyWithByteListsAsNumbers) {
  TempTree tree;
  Session session(tree.env_vars());
  // Attaches a handler written for this test, so the events and the reply are known exactly.
  session.registry().attach("stop_recording", [](const commands::Call& call) -> core::Result<Json> {
    (void)call.app().emit("history-changed", nullptr);
    (void)call.app().emit_to("settings-dialog", "quillorin-dialog-docked", Json{{"x", 1}});
    return Json::binary({82, 73, 70, 70});
  });
  auto out = session.handle_line(R"({"cmd": "stop_recording"})");
  // Events come first, in the order they were emitted, and target appears only on the one sent
  // with emit_to. The binary result is printed as an array of numbers.
  EXPECT_EQ(out, (std::vector<std::string>{
                     R"({"event":"history-changed","payload":null})",
                     R"({"event":"quillorin-dialog-docked","target":"settings-dialog","payload":{"x":1}})",
                     R"({"ok":[82,73,70,70]})",
                 }));
  // Events belong to the request that emitted them.
  out = session.handle_line(R"({"cmd": "get_build_fingerprint"})");
  ASSERT_EQ(out.size(), 1u);
}

TEST(Session, ArgumentsReachTheCommandAndAbsentArgsAreEmpty) {
  TempTree tree;
  Session session(tree.env_vars());
  session.registry().attach("local_polish_transcript",
                            [](const commands::Call&, const std::string& raw_transcript) -> core::Result<Json> {
                              return Json(raw_transcript + "!");
                            });
  // The key is rawTranscript in the request, while the handler receives it as an ordinary string
  // parameter.
  EXPECT_EQ(session.handle_line(R"({"cmd": "local_polish_transcript", "args": {"rawTranscript": "hi"}})"),
            std::vector<std::string>{R"({"ok":"hi!"})"});
  EXPECT_EQ(
      session.handle_line(R"({"cmd": "local_polish_transcript"})"),
      std::vector<std::string>{
          R"({"err":"invalid args `rawTranscript` for command `local_polish_transcript`: command local_polish_transcript missing required key rawTranscript"})"});
}

TEST(Session, FollowsXdgDataHome) {
  TempTree tree;
  Session session(tree.env_vars());
  auto dir = session.app_data_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, tree.app_dir());
}

// ---- The real executable, as a page-less driver would use it.

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

TEST(QcmdExecutable, AnswersEachLineThroughAPipe) {
  TempTree tree;
  const fs::path input = tree.root() / "scratch" / "requests.jsonl";
  {
    // The inner scope closes the file, which flushes it before the shell opens it as input.
    std::ofstream out(input);
    out << R"({"cmd":"get_build_fingerprint"})"
        << "\n\n"
        << R"({"cmd":"nope"})"
        << "\n";
  }
  // Starts the child with an empty environment, so it sees the tree's variables and nothing from
  // the machine running the tests.
  std::string command = "env -i";
  for (const auto& [k, v] : tree.env_vars()) command += " " + k + "=" + shell_quoted(v);
  command += " " + shell_quoted(QUILLORIN_QCMD_PATH) + " < " + shell_quoted(input.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  // Reads until the child closes its output, so pclose does not cut it off in the middle of a
  // write.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  int status = ::pclose(pipe);
  // The exit status is 0 although one command was unknown: a failed command is an answer, not a
  // failure of the program.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Two lines for three input lines: the blank one gets no answer.
  EXPECT_EQ(output,
            R"({"ok":")" + std::string(core::build_id()) + "\"}\n" + R"({"err":"command nope not found"})" + "\n");
}

// The autostart entry names the file the program was started from: after an update renamed a new
// file over it while the program ran, that path (not the kernel's ".../qcmd (deleted)" of the old
// image); once the file is gone, no entry at all but an error that names it.
TEST(QcmdExecutable, StartAtLoginNamesTheStartPathAfterTheFileWasReplaced) {
  TempTree tree;
  // The space in the directory name makes the test cover quoting, both in the shell command and in
  // the autostart entry.
  const fs::path bin = tree.root() / "scratch" / "bin dir";
  fs::create_directories(bin);
  const fs::path exe = bin / "qcmd";
  // Works on a private copy, since the file is replaced and deleted below and the built program
  // must stay in place.
  fs::copy_file(QUILLORIN_QCMD_PATH, exe);
  const fs::path out = tree.root() / "scratch" / "answers.jsonl";
  std::string command = "env -i";
  for (const auto& [k, v] : tree.env_vars()) command += " " + k + "=" + shell_quoted(v);
  // popen gives a pipe in one direction only, so requests go through the pipe and replies are
  // collected in a file.
  command += " " + shell_quoted(exe.string()) + " > " + shell_quoted(out.string());
  FILE* pipe = ::popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  auto read_out = [&] {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Sends one request and answers its reply line.
  auto ask = [&](const std::string& line) {
    const std::size_t before = read_out().size();
    std::fputs((line + "\n").c_str(), pipe);
    // The pipe is buffered; without the flush the program would not see the request and the wait
    // below would run out.
    std::fflush(pipe);
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      text = read_out();
      // Waits for new bytes that end in a newline, so a half-written reply is not returned. The
      // loop gives up after 1000 waits of 10 ms, about ten seconds.
      if (text.size() > before && text.back() == '\n') break;
      ::usleep(10'000);
    }
    // After a timeout this returns whatever has arrived, possibly nothing, and the caller's
    // comparison fails. The min keeps substr from throwing if the file is shorter than before.
    return text.substr(std::min(before, text.size()));
  };
  const std::string on = R"({"cmd":"set_start_with_windows","args":{"enabled":true}})";
  // Running: the program has taken its start path.
  ASSERT_EQ(ask(R"({"cmd":"get_start_with_windows"})"), "{\"ok\":false}\n");

  // An update's way: the new file beside, then renamed over the old one.
  fs::copy_file(QUILLORIN_QCMD_PATH, bin / ".qcmd.new");
  // The new file is first copied into the same directory, because a rename cannot cross file
  // systems.
  fs::rename(bin / ".qcmd.new", exe);
  EXPECT_EQ(ask(on), "{\"ok\":null}\n");
  const fs::path entry = tree.root() / "config" / "autostart" / "com.quillorin.app.desktop";
  const std::string written = [&] {
    std::ifstream in(entry);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The newlines on both sides make this match a complete line, and the path has to be in double
  // quotes because it contains a space.
  EXPECT_NE(written.find("\nExec=\"" + exe.string() + "\"\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("(deleted)"), std::string::npos) << written;

  // The file removed: switching on fails and leaves the entry as it was.
  fs::remove(exe);
  const std::string refused = ask(on);
  // Only the start of the message is matched, so text after the system's reason may vary.
  EXPECT_NE(
      refused.find("\"err\":\"the program's file " + exe.string() + " cannot be started: No such file or directory"),
      std::string::npos)
      << refused;
  // Looks through all replies so far, not just the last one.
  EXPECT_EQ(read_out().find("(deleted)"), std::string::npos);
  EXPECT_TRUE(fs::exists(entry));
  ::pclose(pipe);
}

}  // namespace
}  // namespace quillorin::qcmd

/*
 * Pins down how the daemon's state goes to one JSON file and comes back: the exact bytes and
 * permissions of a save, and what a load makes of complete, odd, damaged and missing files. Most
 * tests write a text to the fixture's path, load it and compare the result. Loading has three
 * outcomes: a converted state, the default state when there is no usable JSON object, and a
 * StateError when a document holds a value that must not be guessed or bytes that are not UTF-8.
 * The last tests work on the id counters and the approval list, mostly in memory.
 */
#include "record/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "test_support.h"

using namespace zererir;

// Shows a State as the document it would be saved as, so a failed comparison is readable.
void PrintTo(const State& state, std::ostream* out) {
  // State::save writes to a path, so the text takes a detour through a file. A directory of its
  // own keeps this away from the files of the test that is running.
  TempDir dir;
  state.save(dir.file("shown.json"));
  *out << "\n" << read_file(dir.file("shown.json"));
}

namespace {

constexpr std::int64_t INT64_LARGEST = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT64_SMALLEST = std::numeric_limits<std::int64_t>::min();

// Compared byte for byte with a saved default state, so key order, the two-space indent and the
// final newline are all part of the expectation. The allow list is not empty by default.
constexpr char DEFAULT_DOCUMENT[] = R"({
  "version": 1,
  "instructions": {
    "path": "",
    "inode": 0,
    "offset": 0,
    "sha256": "",
    "buffer": ""
  },
  "session_id": null,
  "session_started": null,
  "instruction_seq": 0,
  "approval_seq": 0,
  "pending_approvals": [],
  "always_allow": [
    "Read",
    "Glob",
    "Grep",
    "LS"
  ],
  "queue": [],
  "current": null
}
)";

// A state with every field away from its default, non-ASCII and control characters in its
// texts and numbers that need all 64 bits.
State rich_state() {
  State state;
  // The inode is 14 below the largest 64-bit value and has more significant bits than a double can
  // hold, so a load that went through floating point would change it. The offsets lie above 32
  // bits for a similar reason.
  state.instructions = {"/srv/工作区/instructions.md",
                        0x7FFF'FFFF'FFFF'FFF1,
                        (1LL << 40) + 3,
                        std::string(64, 'a'),
                        "未提交的\n文本\x1b[0m / \x7f",
                        CursorBeforeReset{(1LL << 41) + 5, std::string(64, 'b'), "清空前的\n缓冲",
                                          "<!-- 开头 -->\n"}};
  state.session_id = "0b5e-session";
  state.session_started = "2024-05-01 08:09:10";
  state.instruction_seq = 41;
  state.approval_seq = INT64_LARGEST - 1;
  // One undecided approval, one decided, and one whose decision text is neither "allow" nor
  // "deny". The last member keeps such a text, so that saving writes it back as it was found.
  state.pending_approvals = {{3, "Bash", "ls -la", "08:09:11", std::nullopt, ""},
                             {4, "Write", "写入 a.txt", "08:09:12", ApprovalDecision::deny, "不行"},
                             {5, "Edit", "b.txt", "08:09:13", std::nullopt, "", "maybe"}};
  state.always_allow = {"Read", "mcp__工具"};
  state.queue = {{40, "第一行\n第二行"},
                 {41, "\"quoted\" \\ tab\t", LimitsUsed{2, 7, 93'000, 0.0421, 0.05, 0.025}}};
  // A negative id and an empty text are values like any other and must survive the round trip.
  state.current = QueueEntry{-5, "", LimitsUsed{INT64_LARGEST, 0, 1, 0, 0, 0}};
  return state;
}

class StateFileTest : public ::testing::Test {
 protected:
  // Writes `content` as the state file and returns the message of the StateError that loading it
  // raises. The file stays in place, so the caller can check that the load did not alter it.
  std::string load_error(const std::string& content) {
    write_file(path, content);
    return error_message<StateError>([&] { State::load(path); });
  }

  TempDir dir;
  const std::string path = dir.file(".state.json");
};

TEST_F(StateFileTest, DefaultStateSavesAsTheDocumentedSample) {
  State().save(path);
  EXPECT_EQ(read_file(path), DEFAULT_DOCUMENT);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type, which st_mode
  // also carries.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(StateFileTest, SaveTakesOwnerOnlyPermissionsFromAnEarlierFile) {
  write_file(path, "{}");
  // Opens the earlier file to group and others, so the mode checked below can only be right if the
  // save does not carry over the old one.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  rich_state().save(path);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // The save leaves no temporary file behind in the directory.
  EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{".state.json"});
}

TEST_F(StateFileTest, SaveLoadSaveIsByteIdentical) {
  for (const State& original : {State(), rich_state()}) {
    original.save(path);
    const std::string first = read_file(path);
    const State loaded = State::load(path);
    // Equality catches a field that is lost or altered on the way; the byte comparison after the
    // second save catches a text that would drift from one save to the next.
    EXPECT_EQ(loaded, original);
    loaded.save(path);
    EXPECT_EQ(read_file(path), first);
  }
}

// The state document is written piece by piece; its bytes are those of the shared layout
// that the JSON library renders, escapes and replaced bytes included.
TEST_F(StateFileTest, SavedBytesMatchTheSharedLayout) {
  // Mixes what a JSON writer must treat differently: quote and backslash, control characters with
  // and without a short escape, DEL, multi-byte characters, U+2028 and a slash.
  const std::string tricky = "q\" b\\ \b\f\n\r\t \x01\x1f\x7f 中文 \xE2\x80\xA8 / end";
  State state;
  // The byte 0xff cannot occur in UTF-8, so the two texts holding it must be written with a
  // replacement and must not make the save fail.
  state.instructions = {tricky,
                        7,
                        9,
                        "abc",
                        "buffer \xff cut",
                        CursorBeforeReset{11, "def", tricky, "head \xff cut"}};
  state.session_id = tricky;
  // An empty list checks the layout of an array without elements.
  state.always_allow.clear();
  // Undecided, both decisions, and a decision text only a hand-edited file holds.
  state.pending_approvals = {{1, "Bash", tricky, "01:02:03", std::nullopt, ""},
                             {2, "", "", "", ApprovalDecision::allow, "r"},
                             {3, "", "", "", ApprovalDecision::deny, ""},
                             {4, "", "", "", std::nullopt, "", "later"}};
  // Matched to the approvals above by index, so the two lists must keep the same length and order.
  // An undecided approval is written as an empty text, an unknown decision as the text itself.
  const char* const decision_texts[] = {"", "allow", "deny", "later"};
  state.queue = {{3, tricky}, {4, "", LimitsUsed{1, 2, 3, 0.5, 0.25, 0}}};
  // 0xC3 begins a two-byte character whose second byte is absent, so here the invalid sequence
  // ends the string.
  state.current = QueueEntry{5, "\xc3"};
  state.instruction_seq = INT64_MAX;
  state.save(path);

  using document_t = nlohmann::ordered_json;
  // Builds only the two members that each entry has; `used` is added further down for the one
  // entry that carries it.
  const auto entry = [](const QueueEntry& e) { return document_t{{"id", e.id}, {"text", e.text}}; };
  document_t approvals = document_t::array();
  for (std::size_t i = 0; i < state.pending_approvals.size(); ++i) {
    const Approval& a = state.pending_approvals[i];
    approvals.push_back({{"id", a.id},
                         {"tool", a.tool},
                         {"summary", a.summary},
                         {"since", a.since},
                         {"decision", decision_texts[i]},
                         {"reason", a.reason}});
  }
  // ordered_json keeps the order of insertion, so the order of these assignments is the key order
  // expected in the file.
  document_t document = document_t::object();
  document["version"] = 1;
  document["instructions"] = {
      {"path", tricky},
      {"inode", 7},
      {"offset", 9},
      {"sha256", "abc"},
      {"buffer", state.instructions.buffer},
      {"before_reset",
       {{"offset", 11}, {"sha256", "def"}, {"buffer", tricky}, {"head", "head \xff cut"}}}};
  document["session_id"] = tricky;
  // An unset text is written as null and not left out, unlike `before_reset` and `used`.
  document["session_started"] = nullptr;
  document["instruction_seq"] = INT64_MAX;
  document["approval_seq"] = 0;
  document["pending_approvals"] = approvals;
  document["always_allow"] = document_t::array();
  document_t used_entry = entry(state.queue[1]);
  // The last amount is written 0.0 and not 0, because the library renders an integer zero and a
  // floating-point zero differently.
  used_entry["used"] = {{"attempts", 1},
                        {"turns", 2},
                        {"running_ms", 3},
                        {"cost_usd", 0.5},
                        {"unknown_cost_usd", 0.25},
                        {"unsettled_cost_usd", 0.0}};
  document["queue"] = {entry(state.queue[0]), used_entry};
  document["current"] = entry(*state.current);
  EXPECT_EQ(read_file(path), render_document(document));
}

// The cursor remembered over a reset is saved only while the reset is pending: a state
// without one is written in the layout every earlier file has, and such a file loads with no
// reset pending.
TEST_F(StateFileTest, TheCursorBeforeAResetIsSavedOnlyWhilePending) {
  State state;
  state.instructions = {
      "/w/instructions.md", 4,  0,
      std::string(64, 'e'), "", CursorBeforeReset{245, std::string(64, 'c'), "waiting", "head\n"}};
  state.save(path);
  const std::string pending = read_file(path);
  // Matches a whole stretch of the file, which also fixes the place of the member: inside
  // `instructions`, directly after `buffer`.
  EXPECT_NE(pending.find(R"(    "buffer": "",
    "before_reset": {
      "offset": 245,
      "sha256": ")" + std::string(64, 'c') +
                         R"(",
      "buffer": "waiting",
      "head": "head\n"
    }
  },
)"),
            std::string::npos)
      << pending;
  EXPECT_EQ(State::load(path), state);

  state.instructions.before_reset.reset();
  state.save(path);
  const std::string settled = read_file(path);
  EXPECT_EQ(settled.find("before_reset"), std::string::npos) << settled;
  // With the member gone, `buffer` is again the last one, so no comma may follow it.
  EXPECT_NE(settled.find("    \"buffer\": \"\"\n  },\n"), std::string::npos) << settled;
  EXPECT_EQ(State::load(path), state);
}

// The day's spend follows everything else, and only when there is one.
TEST_F(StateFileTest, TheDaysSpendIsSavedLastAndOnlyWhenKept) {
  State state;
  state.save(path);
  const std::string without = read_file(path);
  state.daily_spend = DailySpend{"2026-12-17", 0.0421};
  state.save(path);
  const std::string with = read_file(path);
  // The file without a spend ends in a newline, a brace and a newline. Cutting these three
  // characters leaves the text up to `"current": null`, to which the two new members and the same
  // ending are added.
  EXPECT_EQ(with, without.substr(0, without.size() - 3) +
                      ",\n  \"spend_date\": \"2026-12-17\",\n  \"spend_usd\": 0.0421\n}\n");
  EXPECT_EQ(State::load(path), state);
  // A state file of a daemon that kept no spend loads without one.
  write_file(path, without);
  EXPECT_EQ(State::load(path).daily_spend, std::nullopt);
}

TEST_F(StateFileTest, StoredVersionIsIgnoredAndRewrittenAsOne) {
  write_file(path, R"({"version": 7, "instruction_seq": 2})");
  const State state = State::load(path);
  // The 7 from the file is not kept in memory, so the save that follows stamps the document with
  // 1.
  EXPECT_EQ(state.version, STATE_VERSION);
  state.save(path);
  EXPECT_NE(read_file(path).find("\"version\": 1,\n"), std::string::npos);
}

TEST_F(StateFileTest, UnusableFilesGiveDefaultsAndStayUntouched) {
  // Three kinds of content: nothing at all, JSON whose top level is not an object, and text that
  // is not strict JSON. Several of them contain a readable 5; the default counter expected below
  // shows that nothing is salvaged from such a file. A leading byte order mark is enough to make a
  // file unusable.
  const std::string cases[] = {
      "",
      "[]",
      "\"a JSON text\"",
      "42",
      "null",
      "{\"instruction_seq\": 5, \"queue\": [{\"id\": 1,",
      "\xEF\xBB\xBF{\"instruction_seq\": 5}",
      "{\"instruction_seq\": NaN}",
      "{'instruction_seq': 5}",
      "{\"instruction_seq\": 5} trailing",
  };
  for (const std::string& content : cases) {
    write_file(path, content);
    EXPECT_EQ(State::load(path), State()) << content;
    // Loading must not write: the unusable content is still there until something saves over it.
    EXPECT_EQ(read_file(path), content);
  }
}

TEST_F(StateFileTest, MissingOrIrregularFileGivesDefaults) {
  EXPECT_EQ(State::load(path), State());
  // A directory at the path is treated like a missing file and raises no error.
  std::filesystem::create_directory(path);
  EXPECT_EQ(State::load(path), State());
}

TEST_F(StateFileTest, UnreadableFileGivesDefaults) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads a file without read permission";
  // The 5 tells the outcomes apart: a state that had been read from this file would not equal the
  // default one.
  write_file(path, R"({"instruction_seq": 5})");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EXPECT_EQ(State::load(path), State());
}

TEST_F(StateFileTest, ConvertsMembers) {
  // An empty list, or a value that is not a list, falls back to these names. An empty list is
  // saved as [], so a state saved that way comes back with the defaults.
  const std::vector<std::string> defaults = State().always_allow;
  struct Case {
    std::string content;
    std::function<void(const State&)> check;
  };
  const Case cases[] = {
      {R"({"always_allow": []})", [&](const State& s) { EXPECT_EQ(s.always_allow, defaults); }},
      {R"({"always_allow": "Bash"})", [&](const State& s) { EXPECT_EQ(s.always_allow, defaults); }},
      {R"({"always_allow": ["Read"]})",
       [](const State& s) { EXPECT_EQ(s.always_allow, std::vector<std::string>{"Read"}); }},
      {R"({"always_allow": [1, "Bash", null, true]})",
       [](const State& s) {
         // Elements that are not strings are kept as their JSON text, not dropped.
         EXPECT_EQ(s.always_allow, (std::vector<std::string>{"1", "Bash", "null", "true"}));
       }},
      {R"({"queue": [{"id": 1, "text": "a"}, {"id": "3", "text": "b"}, {"id": 3.0, "text": "c"},
                     {"id": 3e0, "text": "d"}, {"id": 4}, {"text": "e"}, "f", 6,
                     {"id": true, "text": "g"}, {"id": 9223372036854775808, "text": "h"},
                     {"id": 5, "text": 5}, {"id": 5, "text": "i", "extra": 1},
                     {"id": -2, "text": "j"}, {"id": 1, "text": "k"}]})",
       [](const State& s) {
         // A queue entry counts only if its id is an integer literal within 64 bits and its text
         // is a string. So "3", 3.0, 3e0, true and 9223372036854775808 are dropped as ids, and so
         // is the text 5. Unknown members, negative ids and duplicate ids are accepted, and the
         // order is kept.
         EXPECT_EQ(s.queue, (std::vector<QueueEntry>{{1, "a"}, {5, "i"}, {-2, "j"}, {1, "k"}}));
       }},
      {R"({"queue": "text"})", [](const State& s) { EXPECT_TRUE(s.queue.empty()); }},
      {R"({"queue": {"id": 1, "text": "a"}})",
       [](const State& s) { EXPECT_TRUE(s.queue.empty()); }},
      {R"({"current": {"id": 7, "text": "t", "extra": null}})",
       [](const State& s) {
         EXPECT_EQ(s.current, (QueueEntry{7, "t"}));
       }},
      {R"({"current": {"id": 7, "text": "t", "used": {"cost_usd": 0.5, "turns": "3", "x": 1}}})",
       [](const State& s) {
         // Inside `used` the integers are converted more freely than an entry's id: "3" gives 3
         // turns. Absent figures are 0 and the unknown member is ignored.
         EXPECT_EQ(s.current, (QueueEntry{7, "t", LimitsUsed{0, 3, 0, 0.5, 0, 0}}));
       }},
      {R"({"queue": [{"id": 1, "text": "a", "used": {}}, {"id": 2, "text": "b"}]})",
       [](const State& s) {
         // An empty `used` object is valid and reads as zero for each figure.
         EXPECT_EQ(s.queue, (std::vector<QueueEntry>{{1, "a", LimitsUsed{}}, {2, "b"}}));
       }},
      {R"({"current": {"id": 7.0, "text": "t"}})",
       [](const State& s) { EXPECT_EQ(s.current, std::nullopt); }},
      {R"({"current": {"id": 7}})", [](const State& s) { EXPECT_EQ(s.current, std::nullopt); }},
      {R"({"current": "x"})", [](const State& s) { EXPECT_EQ(s.current, std::nullopt); }},
      {R"({"current": null})", [](const State& s) { EXPECT_EQ(s.current, std::nullopt); }},
      {R"({"instructions": {"inode": "12", "offset": 7.9}})",
       [](const State& s) {
         // Digits in a string are converted, and a fraction is dropped: 7.9 becomes 7.
         EXPECT_EQ(s.instructions.inode, 12);
         EXPECT_EQ(s.instructions.offset, 7);
       }},
      {"{\"instructions\": {\"inode\": \" \u3000-12\\t\", \"offset\": \"+07\"}}",
       [](const State& s) {
         // Space around the digits is ignored, the ideographic space U+3000 and the tab included.
         // A sign is allowed and a leading zero does not mean octal: "+07" is 7.
         EXPECT_EQ(s.instructions.inode, -12);
         EXPECT_EQ(s.instructions.offset, 7);
       }},
      {R"({"instructions": {"inode": true, "offset": -7.9}})",
       [](const State& s) {
         // true counts as 1. Fractions are cut toward zero, so -7.9 gives -7 and not -8.
         EXPECT_EQ(s.instructions.inode, 1);
         EXPECT_EQ(s.instructions.offset, -7);
       }},
      {R"({"instructions": {"path": 5, "sha256": null, "buffer": "b"}})",
       [](const State& s) {
         // In the text members any other value is kept as its JSON text, so null becomes the four
         // letters "null" and not an empty string.
         EXPECT_EQ(s.instructions, (InstructionsCursor{"5", 0, 0, "null", "b"}));
       }},
      {R"({"instructions": {"offset": 3, "before_reset": {"offset": "12", "head": 5}}})",
       [](const State& s) {
         // The remembered cursor follows the same conversions: "12" becomes 12, 5 becomes "5", and
         // absent texts are empty.
         EXPECT_EQ(s.instructions.offset, 3);
         EXPECT_EQ(s.instructions.before_reset, (CursorBeforeReset{12, "", "", "5"}));
       }},
      {R"({"instructions": {"before_reset": {"sha256": "s", "buffer": "b", "extra": 1}}})",
       [](const State& s) {
         // The other way round: an absent offset is 0. The cases that follow show that an empty
         // object, null or an array means no pending reset.
         EXPECT_EQ(s.instructions.before_reset, (CursorBeforeReset{0, "s", "b", ""}));
       }},
      {R"({"instructions": {"before_reset": {}}})",
       [](const State& s) { EXPECT_EQ(s.instructions.before_reset, std::nullopt); }},
      {R"({"instructions": {"before_reset": null}})",
       [](const State& s) { EXPECT_EQ(s.instructions.before_reset, std::nullopt); }},
      {R"({"instructions": {"before_reset": [1]}})",
       [](const State& s) { EXPECT_EQ(s.instructions.before_reset, std::nullopt); }},
      {R"({"pending_approvals": {}})",
       [](const State& s) { EXPECT_TRUE(s.pending_approvals.empty()); }},
      {R"({"pending_approvals": "x"})",
       [](const State& s) { EXPECT_TRUE(s.pending_approvals.empty()); }},
      {R"({"pending_approvals": [{"tool": "Bash"}, 3, null,
                                 {"id": "2", "decision": "deny", "reason": "no", "x": 1}]})",
       [](const State& s) {
         // Elements that are not objects are dropped, but an object is kept whatever it lacks:
         // without an id it gets 0. Unlike in the queue, the string "2" is accepted as an id.
         EXPECT_EQ(s.pending_approvals,
                   (std::vector<Approval>{{0, "Bash", "", "", std::nullopt, ""},
                                          {2, "", "", "", ApprovalDecision::deny, "no"}}));
       }},
      {R"({"session_id": "abc", "session_started": null})",
       [](const State& s) {
         // For these two members null means unset; it is not turned into text as it is for
         // `sha256`.
         EXPECT_EQ(s.session_id, "abc");
         EXPECT_EQ(s.session_started, std::nullopt);
       }},
      {R"({"session_id": 5, "session_started": {"at": 1}})",
       [](const State& s) {
         // A number or an object becomes its compact JSON text, without spaces.
         EXPECT_EQ(s.session_id, "5");
         EXPECT_EQ(s.session_started, R"({"at":1})");
       }},
      {R"({"instruction_seq": true, "approval_seq": false})",
       [](const State& s) {
         EXPECT_EQ(s.instruction_seq, 1);
         EXPECT_EQ(s.approval_seq, 0);
       }},
      {R"({"instruction_seq": 9223372036854775807, "approval_seq": -9223372036854775808})",
       [](const State& s) {
         // Both ends of the 64-bit range are valid and must arrive exact.
         EXPECT_EQ(s.instruction_seq, INT64_LARGEST);
         EXPECT_EQ(s.approval_seq, INT64_SMALLEST);
       }},
      {R"({"instruction_seq": "-9223372036854775808", "approval_seq": -9223372036854775808.0})",
       [](const State& s) {
         // The smallest value is also accepted as a string and as a floating-point number, since a
         // double holds -2^63 exactly. The counterpart 2^63 is one above the largest value and is
         // refused in a later test.
         EXPECT_EQ(s.instruction_seq, INT64_SMALLEST);
         EXPECT_EQ(s.approval_seq, INT64_SMALLEST);
       }},
      {R"({"instruction_seq": 3, "instruction_seq": 4, "unknown": null})",
       [](const State& s) { EXPECT_EQ(s.instruction_seq, 4); }},
  };
  for (const Case& c : cases) {
    write_file(path, c.content);
    SCOPED_TRACE(c.content);
    c.check(State::load(path));
  }
}

TEST_F(StateFileTest, EmptyValuesOfInstructionsGiveTheDefaultCursor) {
  // Empty or zero values of each JSON type stand for a missing cursor. Values such as "x", true, 1
  // or [0] are refused in the next test.
  for (const char* value : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    write_file(path, std::string("{\"instructions\": ") + value + ", \"instruction_seq\": 3}");
    const State state = State::load(path);
    EXPECT_EQ(state.instructions, InstructionsCursor()) << value;
    // The 3 shows that only the cursor fell back to its default; the rest of the document was
    // still read.
    EXPECT_EQ(state.instruction_seq, 3) << value;
  }
}

TEST_F(StateFileTest, RefusesFilesTheDaemonMustNotStartOn) {
  // Here the text is JSON or nearly so, but a value has no sound reading. Null shows the
  // difference: an absent `instruction_seq` is 0, a null one stops the load. For the queue, a
  // string or an object reads as empty, while null, a number or a boolean is refused.
  struct Case {
    std::string content;
    std::string cause;  // part of the message
  };
  // The message names the member by its path, with indexes from zero: the second approval is
  // pending_approvals[1]. Byte offsets also start at zero and point to the first byte of the bad
  // character: 17 bytes up to the inner brace, 11 up to the value and 4 for the quote and "ok "
  // give 32. A byte order mark counts as three bytes, and invalid UTF-8 is refused even in a file
  // whose mark alone would have led to defaults. 1e400 has a message of its own because it does
  // not even fit a double.
  const Case cases[] = {
      {R"({"instructions": {"inode": "x"}})", "instructions.inode 应为整数：\"x\""},
      {R"({"instructions": {"offset": "1 2"}})", "instructions.offset"},
      {R"({"instructions": {"offset": "0x10"}})", "instructions.offset"},
      {R"({"instructions": {"offset": "+"}})", "instructions.offset"},
      {R"({"instructions": {"offset": ""}})", "instructions.offset"},
      {R"({"instructions": {"offset": "١٢"}})", "instructions.offset"},
      {R"({"instructions": {"offset": "1.5"}})", "instructions.offset"},
      {R"({"instructions": {"before_reset": {"offset": "x"}}})",
       "instructions.before_reset.offset 应为整数：\"x\""},
      {R"({"instruction_seq": null})", "instruction_seq 应为整数：null"},
      {R"({"approval_seq": [1]})", "approval_seq"},
      {R"({"approval_seq": {}})", "approval_seq"},
      {R"({"instructions": "x"})", "instructions 应为对象"},
      {R"({"instructions": true})", "instructions 应为对象"},
      {R"({"instructions": 1})", "instructions 应为对象"},
      {R"({"instructions": [0]})", "instructions 应为对象"},
      {R"({"pending_approvals": null})", "pending_approvals 应为数组：null"},
      {R"({"pending_approvals": 42})", "pending_approvals 应为数组"},
      {R"({"pending_approvals": true})", "pending_approvals 应为数组"},
      {R"({"pending_approvals": [{"id": 1}, {"id": "one"}]})", "pending_approvals[1].id"},
      {R"({"queue": null})", "queue 应为数组"},
      {R"({"queue": 0})", "queue 应为数组"},
      {R"({"queue": false})", "queue 应为数组"},
      {R"({"instruction_seq": 1e300})", "instruction_seq 超出整数范围"},
      {R"({"instruction_seq": -1e300})", "instruction_seq 超出整数范围"},
      {R"({"instruction_seq": 9223372036854775808.0})", "instruction_seq 超出整数范围"},
      {R"({"instruction_seq": 9223372036854775808})", "instruction_seq 超出整数范围"},
      {R"({"instruction_seq": 18446744073709551616})", "instruction_seq 超出整数范围"},
      {R"({"instruction_seq": "9223372036854775808"})", "instruction_seq 超出整数范围"},
      {R"({"instruction_seq": 1e400})", "数值超出范围"},
      // Read as nothing spent, they would lift the day's cap.
      {R"({"spend_usd": "0.5"})", "spend_usd 应为不小于 0 的数：\"0.5\""},
      {R"({"spend_usd": -1})", "spend_usd 应为不小于 0 的数"},
      {R"({"spend_usd": null})", "spend_usd 应为不小于 0 的数"},
      // Read as nothing used, they would lift a put-back instruction's limits.
      {R"({"queue": [{"id": 1, "text": "a"}, {"id": 2, "text": "b", "used": null}]})",
       "queue[1].used 应为对象：null"},
      {R"({"current": {"id": 1, "text": "a", "used": {"cost_usd": -0.1}}})",
       "current.used.cost_usd 应为不小于 0 的数"},
      {R"({"queue": [{"id": 1, "text": "a", "used": {"unknown_cost_usd": "1"}}]})",
       "queue[0].used.unknown_cost_usd 应为不小于 0 的数"},
      {R"({"queue": [{"id": 1, "text": "a", "used": {"attempts": "x"}}]})",
       "queue[0].used.attempts 应为整数"},
      {"{\"instructions\": {\"buffer\": \"ok \xFF\"}}", "不是有效的 UTF-8（字节偏移 32 处）"},
      {"\xEF\xBB\xBF{\"buffer\": \"\xE4\xB8\"}", "不是有效的 UTF-8（字节偏移 15 处）"},
      {R"({"queue": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "JSON 嵌套超过 512 层"},
  };
  for (const Case& c : cases) {
    const std::string message = load_error(c.content);
    // The path must be in the message, so that whoever reads it knows which file to look at.
    EXPECT_NE(message.find(path), std::string::npos) << c.content << " gave: " << message;
    EXPECT_NE(message.find(c.cause), std::string::npos) << c.content << " gave: " << message;
    // The refused file stays as it was and nothing is created beside it.
    EXPECT_EQ(read_file(path), c.content);
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{".state.json"});
  }
}

// A file cut short anywhere is either unparsable (defaults), complete (the whole state), or
// cut inside a character (refused); nothing else may come of it.
TEST_F(StateFileTest, FileCutAtEveryLength) {
  const State original = rich_state();
  original.save(path);
  const std::string whole = read_file(path);
  // Runs up to and including the full size, so the uncut file is covered as well. The multi-byte
  // characters of the rich state provide the cuts inside a character.
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    const std::string prefix = whole.substr(0, length);
    write_file(path, prefix);
    // Worked out from the prefix alone, before loading, so the expected outcome does not depend on
    // what the load does.
    const bool cut_inside_character = utf8_error_offset(prefix).has_value();
    try {
      const State loaded = State::load(path);
      EXPECT_FALSE(cut_inside_character) << "length " << length;
      // The file ends in a brace and a newline. A prefix one byte short lacks only the newline and
      // is still a complete document; a shorter one lacks the closing brace and must give the
      // defaults, never a partly filled state.
      EXPECT_EQ(loaded, length + 1 >= whole.size() ? original : State()) << "length " << length;
    } catch (const StateError& error) {
      // A refusal is right only when the cut fell inside a character; at any other length it fails
      // the test.
      EXPECT_TRUE(cut_inside_character) << "length " << length << ": " << error.what();
    }
    EXPECT_EQ(read_file(path), prefix);
  }
}

TEST(StateIdsTest, CountersStartAtOneAndPersist) {
  TempDir dir;
  State state;
  EXPECT_EQ(state.next_instruction_id(), 1);
  EXPECT_EQ(state.next_instruction_id(), 2);
  // The two counters are independent: the first approval id is 1 although two instruction ids have
  // been given out.
  EXPECT_EQ(state.next_approval_id(), 1);
  // What is saved is the last number given out, here 2 and 1, so the loaded state continues with 3
  // and 2.
  state.save(dir.file(".state.json"));
  State loaded = State::load(dir.file(".state.json"));
  EXPECT_EQ(loaded.next_instruction_id(), 3);
  EXPECT_EQ(loaded.next_approval_id(), 2);
}

TEST(StateIdsTest, ExhaustedCounterRefusesAndStaysPut) {
  State state;
  state.instruction_seq = INT64_LARGEST;
  state.approval_seq = INT64_LARGEST;
  // The counter must not wrap round: a wrapped id would be negative. The throw leaves the counter
  // unchanged, so a repeated call is refused in the same way.
  EXPECT_THROW(state.next_instruction_id(), std::overflow_error);
  EXPECT_THROW(state.next_approval_id(), std::overflow_error);
  EXPECT_EQ(state.instruction_seq, INT64_LARGEST);
  EXPECT_EQ(state.approval_seq, INT64_LARGEST);
  // One below the limit still works, and the id it gives is the largest value itself.
  state.instruction_seq = INT64_LARGEST - 1;
  EXPECT_EQ(state.next_instruction_id(), INT64_LARGEST);
}

TEST(StateApprovalsTest, FindUndecidedAndClear) {
  State state;
  state.add_approval({1, "Bash", "ls", "10:00:00", std::nullopt, ""});
  state.add_approval({2, "Write", "a.txt", "10:00:01", ApprovalDecision::deny, "no"});
  state.add_approval({3, "Edit", "b.txt", "10:00:02", std::nullopt, ""});
  // Repeats id 2, this time undecided, to show how lookups treat duplicates.
  state.add_approval({2, "Bash", "second #2", "10:00:03", std::nullopt, ""});
  state.add_approval({4, "Bash", "rm", "10:00:04", std::nullopt, "", "later"});  // from a file

  std::vector<std::int64_t> undecided;
  for (const Approval& approval : state.undecided_approvals()) undecided.push_back(approval.id);
  // Undecided approvals come in the order they were added. The 2 is the later entry with that id,
  // since the first is denied. Approval 4 is left out: its unknown decision text "later" means it
  // does not count as undecided, although its decision is unset.
  EXPECT_EQ(undecided, (std::vector<std::int64_t>{1, 3, 2}));

  const Approval* found = state.find_approval(2);
  ASSERT_NE(found, nullptr);
  // The first entry with the id wins, so the result is the denied one and not its later duplicate.
  EXPECT_EQ(found->decision, ApprovalDecision::deny);
  EXPECT_EQ(state.find_approval(9), nullptr);

  // Clears decided and undecided approvals alike.
  state.clear_approvals();
  EXPECT_TRUE(state.pending_approvals.empty());
}

}  // namespace

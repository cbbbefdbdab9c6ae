#include "record/state.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/json/depth.h"
#include "base/json/parse.h"
#include "base/json/readings.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace zererir {

namespace {

// Problems of a member, as a refusal to load names them.
constexpr std::string_view OUT_OF_RANGE = "超出整数范围";
constexpr std::string_view NOT_FINITE = "不是有限数";
constexpr std::string_view NOT_WHOLE = "应为整数";
constexpr std::string_view NOT_AN_OBJECT = "应为对象";
constexpr std::string_view NOT_AN_ARRAY = "应为数组";
constexpr std::string_view NOT_AN_AMOUNT = "应为不小于 0 的数";

std::string load_refused(const std::string& path, const std::string& cause) {
  return "状态文件无法加载（" + path + "）：" + cause + "。文件未作改动，请修正或移走后再启动";
}

std::string member_refused(const std::string& member, std::string_view problem,
                           const std::string& shown_value) {
  return member + " " + std::string(problem) + "：" + shown_value;
}

std::string not_utf8_cause(std::size_t offset) {
  return "不是有效的 UTF-8（字节偏移 " + std::to_string(offset) + " 处）";
}

std::string nesting_cause(std::size_t depth) {
  return "JSON 嵌套超过 " + std::to_string(depth) + " 层";
}

std::string number_beyond_range_cause(const char* detail) {
  return std::string("数值超出范围：") + detail;
}

std::string counter_exhausted(std::string_view counter_name, std::int64_t value) {
  return std::string(counter_name) + " 已达上限 " + std::to_string(value) + "，无法再分配编号";
}

}  // namespace

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

std::string render_document(const nlohmann::ordered_json& document) {
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// Ids are never handed out twice, so a counter at its limit stops the daemon rather than wrap.
std::int64_t next_id(std::int64_t& counter, std::string_view counter_name) {
  if (counter == std::numeric_limits<std::int64_t>::max())
    throw std::overflow_error(counter_exhausted(counter_name, counter));
  return ++counter;
}

}  // namespace

std::int64_t State::next_instruction_id() { return next_id(instruction_seq, "instruction_seq"); }

std::int64_t State::next_approval_id() { return next_id(approval_seq, "approval_seq"); }

void State::add_approval(const Approval& approval) { pending_approvals.push_back(approval); }

Approval* State::find_approval(std::int64_t approval_id) {
  for (Approval& approval : pending_approvals)
    if (approval.id == approval_id) return &approval;
  return nullptr;
}

std::vector<Approval> State::undecided_approvals() const {
  std::vector<Approval> undecided;
  for (const Approval& approval : pending_approvals)
    if (!approval.decided()) undecided.push_back(approval);
  return undecided;
}

void State::clear_approvals() { pending_approvals.clear(); }

namespace {

// The decisions as the state file spells them.
constexpr std::string_view ALLOW_TEXT = "allow";
constexpr std::string_view DENY_TEXT = "deny";

std::string decision_text(const Approval& approval) {
  if (!approval.decision) return approval.unrecognised_decision;
  return std::string(*approval.decision == ApprovalDecision::allow ? ALLOW_TEXT : DENY_TEXT);
}

void read_decision(const std::string& text, Approval& approval) {
  if (text == ALLOW_TEXT)
    approval.decision = ApprovalDecision::allow;
  else if (text == DENY_TEXT)
    approval.decision = ApprovalDecision::deny;
  else
    approval.unrecognised_decision = text;
}

void write_used(JsonWriter& out, const LimitsUsed& used) {
  out.begin('{');
  out.key("attempts");
  out.number(used.attempts);
  out.key("turns");
  out.number(used.turns);
  out.key("running_ms");
  out.number(used.running_ms);
  out.key("cost_usd");
  out.decimal(used.cost_usd);
  out.key("unknown_cost_usd");
  out.decimal(used.unknown_cost_usd);
  out.key("unsettled_cost_usd");
  out.decimal(used.unsettled_cost_usd);
  out.end('}');
}

void write_entry(JsonWriter& out, const QueueEntry& entry) {
  out.begin('{');
  out.key("id");
  out.number(entry.id);
  out.key("text");
  out.text(entry.text);
  if (entry.used) {
    out.key("used");
    write_used(out, *entry.used);
  }
  out.end('}');
}

}  // namespace

void State::save(const std::string& path) const {
  atomic_write_with(path, [&](const ContentSink& sink) {
    JsonWriter out(sink);
    out.begin('{');
    out.key("version");
    out.number(version);
    out.key("instructions");
    out.begin('{');
    out.key("path");
    out.text(instructions.path);
    out.key("inode");
    out.number(instructions.inode);
    out.key("offset");
    out.number(instructions.offset);
    out.key("sha256");
    out.text(instructions.sha256);
    out.key("buffer");
    out.text(instructions.buffer);
    if (const std::optional<CursorBeforeReset>& before = instructions.before_reset) {
      out.key("before_reset");
      out.begin('{');
      out.key("offset");
      out.number(before->offset);
      out.key("sha256");
      out.text(before->sha256);
      out.key("buffer");
      out.text(before->buffer);
      out.key("head");
      out.text(before->head);
      out.end('}');
    }
    out.end('}');
    out.key("session_id");
    out.text_or_null(session_id);
    out.key("session_started");
    out.text_or_null(session_started);
    out.key("instruction_seq");
    out.number(instruction_seq);
    out.key("approval_seq");
    out.number(approval_seq);
    out.key("pending_approvals");
    out.begin('[');
    for (const Approval& a : pending_approvals) {
      out.element();
      out.begin('{');
      out.key("id");
      out.number(a.id);
      const std::string decision = decision_text(a);
      for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"tool", a.tool},
                                        {"summary", a.summary},
                                        {"since", a.since},
                                        {"decision", decision},
                                        {"reason", a.reason}}) {
        out.key(name);
        out.text(value);
      }
      out.end('}');
    }
    out.end(']');
    out.key("always_allow");
    out.begin('[');
    for (const std::string& name : always_allow) {
      out.element();
      out.text(name);
    }
    out.end(']');
    out.key("queue");
    out.begin('[');
    for (const QueueEntry& entry : queue) {
      out.element();
      write_entry(out, entry);
    }
    out.end(']');
    out.key("current");
    if (current) {
      write_entry(out, *current);
    } else {
      out.null();
    }
    if (daily_spend) {
      out.key("spend_date");
      out.text(daily_spend->date);
      out.key("spend_usd");
      out.decimal(daily_spend->cost_usd);
    }
    if (session_cost_usd) {
      out.key("session_cost_usd");
      out.decimal(*session_cost_usd);
    }
    out.end('}');
    sink("\n");
  });
}

// Loading is forgiving where nothing can be lost (a missing, unreadable or unparsable file
// gives a fresh state, as does any element it cannot use) and strict where going on would
// silently change what the file says (bytes that are not UTF-8, a number member that
// cannot be read as one). A strict refusal throws StateError and never writes the file, so
// the person can repair it and start again.
namespace {

using json = nlohmann::json;

constexpr std::size_t SHOWN_VALUE_LIMIT = 60;

// The bytes of the file at `path`, or nothing when it is not a regular file or cannot be
// read; both give a fresh state. The open does not wait: a FIFO in the file's place must not
// hold the start.
std::optional<std::string> read_state_bytes(const std::string& path) {
  try {
    return read_whole_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// A queue entry of exactly `id` and `text`, when the value has that shape. The text moves out
// of the document: an instruction may be hundreds of megabytes.
std::optional<QueueEntry> to_entry(json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto id = value.find("id");
  const auto text = value.find("text");
  if (id == value.end() || text == value.end() || !text->is_string()) return std::nullopt;
  const std::optional<std::int64_t> number = json_integer(*id);
  if (!number) return std::nullopt;
  return QueueEntry{*number, std::move(text->get_ref<std::string&>())};
}

// Converts the members of a parsed state document; every refusal names the file.
class Loader {
 public:
  explicit Loader(const std::string& path) : _path(path) {}

  [[noreturn]] void fail(const std::string& cause) const {
    throw StateError(load_refused(_path, cause));
  }

  [[noreturn]] void fail_member(const std::string& member, std::string_view problem,
                                const json& value) const {
    fail(member_refused(member, problem, _preview(compact_text(value), SHOWN_VALUE_LIMIT)));
  }

  // A whole number as the JSON readings' whole_number reads it; refusals name the member.
  std::int64_t whole_number(const json& value, const std::string& member) const {
    const WholeNumber number = zererir::whole_number(value);
    switch (number.error) {
      case WholeNumberError::none:
        return number.value;
      case WholeNumberError::out_of_range:
        fail_member(member, OUT_OF_RANGE, value);
      case WholeNumberError::not_finite:
        fail_member(member, NOT_FINITE, value);
      case WholeNumberError::not_whole:
        break;
    }
    fail_member(member, NOT_WHOLE, value);
  }

  InstructionsCursor cursor(const json& value) const {
    InstructionsCursor cursor;
    if (is_empty_value(value)) return cursor;
    if (!value.is_object()) fail_member("instructions", NOT_AN_OBJECT, value);
    if (const json* v = member(value, "path")) cursor.path = text_or_compact(*v);
    if (const json* v = member(value, "inode"))
      cursor.inode = whole_number(*v, "instructions.inode");
    if (const json* v = member(value, "offset"))
      cursor.offset = whole_number(*v, "instructions.offset");
    if (const json* v = member(value, "sha256")) cursor.sha256 = text_or_compact(*v);
    if (const json* v = member(value, "buffer")) cursor.buffer = text_or_compact(*v);
    if (const json* v = member(value, "before_reset")) cursor.before_reset = before_reset(*v);
    return cursor;
  }

  // Anything but an object holding something means no reset is pending.
  std::optional<CursorBeforeReset> before_reset(const json& value) const {
    if (!value.is_object() || value.empty()) return std::nullopt;
    CursorBeforeReset before;
    if (const json* v = member(value, "offset"))
      before.offset = whole_number(*v, "instructions.before_reset.offset");
    if (const json* v = member(value, "sha256")) before.sha256 = text_or_compact(*v);
    if (const json* v = member(value, "buffer")) before.buffer = text_or_compact(*v);
    if (const json* v = member(value, "head")) before.head = text_or_compact(*v);
    return before;
  }

  std::vector<Approval> approvals(const json& value) const {
    refuse_scalar("pending_approvals", value);
    std::vector<Approval> approvals;
    if (!value.is_array()) return approvals;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const json& element = value[i];
      if (!element.is_object()) continue;
      Approval approval;
      if (const json* v = member(element, "id"))
        approval.id = whole_number(*v, "pending_approvals[" + std::to_string(i) + "].id");
      if (const json* v = member(element, "tool")) approval.tool = text_or_compact(*v);
      if (const json* v = member(element, "summary")) approval.summary = text_or_compact(*v);
      if (const json* v = member(element, "since")) approval.since = text_or_compact(*v);
      if (const json* v = member(element, "decision")) read_decision(text_or_compact(*v), approval);
      if (const json* v = member(element, "reason")) approval.reason = text_or_compact(*v);
      approvals.push_back(std::move(approval));
    }
    return approvals;
  }

  // A day's spend: an amount the daemon wrote, so anything else is refused rather than read
  // as nothing spent, which would lift the cap.
  double amount(const json& value, const std::string& member) const {
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0)
      fail_member(member, NOT_AN_AMOUNT, value);
    return value.get<double>();
  }

  std::vector<QueueEntry> queue(json& value) const {
    refuse_scalar("queue", value);
    std::vector<QueueEntry> entries;
    if (!value.is_array()) return entries;
    for (std::size_t i = 0; i < value.size(); ++i)
      if (std::optional<QueueEntry> found = entry(value[i], "queue[" + std::to_string(i) + "]"))
        entries.push_back(std::move(*found));
    return entries;
  }

  // A queue entry (see to_entry) with what it had used of its limits, when it says so.
  std::optional<QueueEntry> entry(json& value, const std::string& member_name) const {
    std::optional<QueueEntry> found = to_entry(value);
    if (!found) return found;
    if (const json* v = member(value, "used")) found->used = used(*v, member_name + ".used");
    return found;
  }

  // What a put-back instruction had used: figures the daemon wrote, so anything else is
  // refused rather than read as nothing used, which would lift the instruction's limits.
  LimitsUsed used(const json& value, const std::string& member_name) const {
    if (!value.is_object()) fail_member(member_name, NOT_AN_OBJECT, value);
    LimitsUsed figures;
    const auto count = [&](const char* name, std::int64_t& field) {
      if (const json* v = member(value, name)) field = whole_number(*v, member_name + "." + name);
    };
    const auto figure = [&](const char* name, double& field) {
      if (const json* v = member(value, name)) field = amount(*v, member_name + "." + name);
    };
    count("attempts", figures.attempts);
    count("turns", figures.turns);
    count("running_ms", figures.running_ms);
    figure("cost_usd", figures.cost_usd);
    figure("unknown_cost_usd", figures.unknown_cost_usd);
    figure("unsettled_cost_usd", figures.unsettled_cost_usd);
    return figures;
  }

 private:
  // The lists may be replaced by a text or an object (they then load empty), but null, a
  // number or a boolean in their place means the file is not what the daemon wrote.
  void refuse_scalar(const std::string& member, const json& value) const {
    if (value.is_null() || value.is_number() || value.is_boolean())
      fail_member(member, NOT_AN_ARRAY, value);
  }

  std::string _path;
};

}  // namespace

namespace {

// A byte order mark at the start of the state file: the daemon never writes one.
struct StartsWithByteOrderMark {};

// The document of a state file that is whole JSON, read a block at a time so that its large
// texts are held once: by the document. Nothing when the file is missing, not a regular file
// or unreadable. Throws for anything else (not JSON, not UTF-8, nested too deep, a byte order
// mark at the start), which read_whole_document then explains.
std::optional<json> read_streamed_document(const std::string& path) {
  std::optional<ReadableFile> file;
  try {
    file.emplace(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!file->regular()) return std::nullopt;
  bool first = true;
  try {
    return parse_json_taking([&](char* into, std::size_t size) {
      std::size_t got = file->read_some(into, size);
      if (std::exchange(first, false)) {
        while (got < 3 && got < size) {
          const std::size_t more = file->read_some(into + got, size - got);
          if (more == 0) break;
          got += more;
        }
        if (starts_with_byte_order_mark(std::string_view(into, got)))
          throw StartsWithByteOrderMark{};
      }
      return got;
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// The state file read whole, for a text the streamed read could not take: refuses what must
// not be started on (bytes that are not UTF-8, too deep a nesting, a number beyond a double),
// in that order, and gives nothing for what starts afresh. A file that parses now was changed
// meanwhile, and its document is given.
std::optional<json> read_whole_document(const std::string& path, const Loader& loader) {
  std::optional<std::string> bytes = read_state_bytes(path);
  if (!bytes) return std::nullopt;
  if (const std::optional<std::size_t> offset = utf8_error_offset(*bytes))
    loader.fail(not_utf8_cause(*offset));
  if (starts_with_byte_order_mark(*bytes)) return std::nullopt;
  if (json_nesting_exceeds(*bytes)) loader.fail(nesting_cause(MAX_JSON_DEPTH));
  try {
    return parse_json_taking(std::move(*bytes));
  } catch (const json::out_of_range& error) {
    // The parser refuses a number beyond the range of a double (1e400); the text is JSON
    // nonetheless, and such a number can never be taken as a whole number.
    loader.fail(number_beyond_range_cause(error.what()));
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

State State::load(const std::string& path) {
  const Loader loader(path);
  std::optional<json> read;
  try {
    read = read_streamed_document(path);
  } catch (...) {
    // Only a file that is not whole JSON is read again whole, to tell why.
    read = read_whole_document(path, loader);
  }
  if (!read || !read->is_object()) return State();
  json& document = *read;

  State state;
  const auto take = [&](const char* name, const auto& apply) {
    const auto found = document.find(name);
    if (found != document.end()) apply(*found);
  };
  take("instructions", [&](const json& v) { state.instructions = loader.cursor(v); });
  // The daemon writes only texts or null here; any other value is kept in its text form.
  take("session_id", [&](const json& v) {
    if (!v.is_null()) state.session_id = text_or_compact(v);
  });
  take("session_started", [&](const json& v) {
    if (!v.is_null()) state.session_started = text_or_compact(v);
  });
  take("instruction_seq",
       [&](const json& v) { state.instruction_seq = loader.whole_number(v, "instruction_seq"); });
  take("approval_seq",
       [&](const json& v) { state.approval_seq = loader.whole_number(v, "approval_seq"); });
  take("pending_approvals", [&](const json& v) { state.pending_approvals = loader.approvals(v); });
  take("always_allow", [&](const json& v) {
    if (!v.is_array() || v.empty()) return;
    state.always_allow.clear();
    for (const json& name : v) state.always_allow.push_back(text_or_compact(name));
  });
  take("queue", [&](json& v) { state.queue = loader.queue(v); });
  take("current", [&](json& v) { state.current = loader.entry(v, "current"); });
  take("spend_date", [&](const json& v) {
    state.daily_spend = state.daily_spend.value_or(DailySpend{});
    state.daily_spend->date = text_or_compact(v);
  });
  take("spend_usd", [&](const json& v) {
    state.daily_spend = state.daily_spend.value_or(DailySpend{});
    state.daily_spend->cost_usd = loader.amount(v, "spend_usd");
  });
  take("session_cost_usd",
       [&](const json& v) { state.session_cost_usd = loader.amount(v, "session_cost_usd"); });
  // The stored version is not read: every loaded state is written back in this format.
  return state;
}

}  // namespace zererir

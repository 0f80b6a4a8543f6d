/*
 * Checks how plain structs are read from JSON and written back, driven by the field tables and
 * enum name lists declared here. The tests send texts through via_tree or via_text and compare the
 * compact result or the exact error. The tree road builds a Value first and gives a position just
 * for syntax errors, while the text road reads straight into the struct and ends its errors with
 * line and column. Later tests cover same_text, reading under a weight bound, and patches laid
 * over a base record from a tree or from text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/patch.hpp"
#include "core/json/record.hpp"
#include "core/json/same.hpp"

namespace morvane::json {
namespace {

// Both fields are 16 bits wide, so the tests can send 70000, past the limit of 65535, and expect a
// refusal rather than a value wrapped to 4464.
struct TermSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TermSize&, const TermSize&) = default;
};

// The order must match EnumNames<Mode>: the name list carries no values, so position is the sole
// link between a name and its enumerator. The first one is also what Mode{} yields.
enum class Mode { password, certificate };
// Six names rather than two, which changes the wording of the unknown-variant error from "a or b"
// to "one of a, b, ...".
enum class Feature { metrics, logs, terminal, files, commands, patch };

struct ExportOpts {
  Mode mode{};
  std::optional<std::string> password;
  std::optional<std::string> label;
};

// A record nested in ScheduleInput. Its table requires kind alone, so the short array form
// ["daily"] fills it and leaves the four optionals empty.
struct Cadence {
  std::string kind;
  std::optional<std::string> at;
  std::optional<std::uint32_t> everyMin;
  std::optional<std::string> time;
  std::optional<std::uint8_t> weekday;
};

// Mixes required and optional fields, with the required cadence standing last. That order lets a
// short array skip over optional places and still fail, as DefaultsAndLengths checks.
struct ScheduleInput {
  std::string name, kind;
  bool enabled = false;
  std::vector<std::string> serverIds;
  std::string script;
  // Holds free-form JSON of whatever type, which lets the same_text test put reals, whole numbers,
  // objects and arrays inside a typed record.
  std::optional<Value> cfAction;
  Cadence cadence;
};

struct User {
  std::string id, username, role, addedAt, displayName, email;
  std::optional<std::string> appleUserId;
};

struct Access {
  std::string userId;
  std::vector<std::string> serverIds;
  // The default doubles as the value read when the key is missing: {"userId":"u"} comes back with
  // "level":"read".
  std::string level = "read";
  std::vector<Feature> features;
};

// Holds records inside a list and inside a map, so the patch test can reach repeated keys at
// several depths from one change.
struct Team {
  std::string name;
  std::vector<ScheduleInput> schedules;
  std::map<std::string, Access> access;
};

}  // namespace

// The specializations stand outside the unnamed namespace because C++ wants them in a namespace
// that encloses the template, and before the first use that would instantiate it. The name is what
// errors quote, as in "expected struct TermSize".
template <>
struct Record<TermSize> {
  static constexpr std::string_view name = "TermSize";
  // The order of the table is the order of the array form and of the written keys: [80,24] sets
  // cols to 80 and rows to 24. Swapping two entries would change both.
  static constexpr auto fields = FieldTable{req("cols", &TermSize::cols), req("rows", &TermSize::rows)};
};
template <>
struct EnumNames<Mode> {
  static constexpr std::array<std::string_view, 2> names{"password", "certificate"};
};
template <>
struct EnumNames<Feature> {
  static constexpr std::array<std::string_view, 6> names{"metrics", "logs",     "terminal",
                                                         "files",   "commands", "patch"};
};
template <>
struct Record<ExportOpts> {
  static constexpr std::string_view name = "ExportOpts";
  // An opt field may be missing and then keeps the struct's default. Without an Emit argument it
  // is still written, so an empty password comes out as "password":null.
  static constexpr auto fields = FieldTable{req("mode", &ExportOpts::mode),
                                            opt("password", &ExportOpts::password),
                                            opt("label", &ExportOpts::label)};
};
template <>
struct Record<Cadence> {
  static constexpr std::string_view name = "Cadence";
  static constexpr auto fields =
      FieldTable{req("kind", &Cadence::kind), opt("at", &Cadence::at), opt("everyMin", &Cadence::everyMin),
                 opt("time", &Cadence::time), opt("weekday", &Cadence::weekday)};
};
template <>
struct Record<ScheduleInput> {
  static constexpr std::string_view name = "ScheduleInput";
  // serverIds, script and cfAction take places 3 to 5 of the array form, counted from 0, and
  // cadence place 6. Moving cadence would change the length that the short-array error reports.
  static constexpr auto fields = FieldTable{
      req("name", &ScheduleInput::name),          req("kind", &ScheduleInput::kind),
      req("enabled", &ScheduleInput::enabled),    opt("serverIds", &ScheduleInput::serverIds),
      opt("script", &ScheduleInput::script),      opt("cfAction", &ScheduleInput::cfAction),
      req("cadence", &ScheduleInput::cadence)};
};
template <>
struct Record<User> {
  static constexpr std::string_view name = "User";
  // Emit::skip_none drops appleUserId from the output when it is empty, where the optionals of
  // ExportOpts are written as null. Reading is not affected: a null and a missing key both leave
  // it empty.
  static constexpr auto fields = FieldTable{
      req("id", &User::id),           req("username", &User::username),
      req("role", &User::role),       opt("addedAt", &User::addedAt),
      opt("displayName", &User::displayName), opt("email", &User::email),
      opt("appleUserId", &User::appleUserId, Emit::skip_none)};
};
template <>
struct Record<Access> {
  // The JSON-side name is free to differ from the C++ type's name, since the table gives it as
  // plain text.
  static constexpr std::string_view name = "UserAccess";
  // Emit::skip_empty leaves features out when the list is empty, while serverIds, without it, is
  // written as [].
  static constexpr auto fields =
      FieldTable{req("userId", &Access::userId), opt("serverIds", &Access::serverIds),
                 opt("level", &Access::level), opt("features", &Access::features, Emit::skip_empty)};
};

template <>
struct Record<Team> {
  static constexpr std::string_view name = "Team";
  static constexpr auto fields = FieldTable{req("name", &Team::name), opt("schedules", &Team::schedules),
                                            opt("access", &Team::access)};
};

namespace {

// Reads through the tree (as command arguments and the store loader do) or
// straight from text (as bundle restores do), and writes back compact.
template <class T>
std::string via_tree(std::string_view text) {
  // Syntax errors get their own "parse: " prefix, since they come from building the tree before
  // the struct is looked at. "[1,2,]" fails here, though the same text through via_text answers
  // "error: ".
  auto v = parse(text);
  if (!v) return "parse: " + v.error();
  auto r = from_value<T>(*v);
  return r ? to_text(*r) : "error: " + r.error();
}
// Syntax and type faults come out of one pass here, so both carry the prefix "error: " and the
// place where reading stopped.
template <class T>
std::string via_text(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? to_text(*r) : "error: " + r.error();
}

// Columns count from 1 and mostly name the last byte taken. In {"cols":70000,"rows":1} the number
// starts at column 9 and ends at 13, so 13 is reported. An empty list in its place is reported at
// column 8, the colon, before the bracket is taken.
TEST(JsonRecord, TermSizeBothForms) {
  // Two inputs part the roads by more than the position. With cols given as 1 and then 2 the tree
  // keeps the 2, while text refuses the second key at its closing quote, column 16. For [1,2,3]
  // the tree knows the whole length, 3, while text stops at the unexpected third element in column
  // 6.
  struct Case {
    const char* in;
    const char* tree;
    const char* text;
  } cases[] = {
      {R"({"cols":80,"rows":24,"x":[{}]})", R"({"cols":80,"rows":24})", R"({"cols":80,"rows":24})"},
      {"[80,24]", R"({"cols":80,"rows":24})", R"({"cols":80,"rows":24})"},
      {R"({"cols":70000,"rows":1})", "error: invalid value: integer `70000`, expected u16",
       "error: invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"cols":80.5,"rows":1})", "error: invalid type: floating point `80.5`, expected u16",
       "error: invalid type: floating point `80.5`, expected u16 at line 1 column 12"},
      {R"({"cols":-1,"rows":1})", "error: invalid value: integer `-1`, expected u16",
       "error: invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"cols":80})", "error: missing field `rows`", "error: missing field `rows` at line 1 column 11"},
      {R"({"cols":null,"rows":1})", "error: invalid type: null, expected u16",
       "error: invalid type: null, expected u16 at line 1 column 12"},
      {R"({"cols":[],"rows":1})", "error: invalid type: sequence, expected u16",
       "error: invalid type: sequence, expected u16 at line 1 column 8"},
      {R"("80x24")", R"(error: invalid type: string "80x24", expected struct TermSize)",
       R"(error: invalid type: string "80x24", expected struct TermSize at line 1 column 7)"},
      {"[]", "error: invalid length 0, expected struct TermSize with 2 elements",
       "error: invalid length 0, expected struct TermSize with 2 elements at line 1 column 2"},
      {"[1,2,3]", "error: invalid length 3, expected fewer elements in array",
       "error: trailing characters at line 1 column 6"},
      {"[1,2,]", "parse: trailing comma at line 1 column 6", "error: trailing comma at line 1 column 6"},
      {R"({"cols":1,"cols":2,"rows":3})", R"({"cols":2,"rows":3})",
       "error: duplicate field `cols` at line 1 column 16"},
      {R"({"rows":1,"cols":true})", "error: invalid type: boolean `true`, expected u16",
       "error: invalid type: boolean `true`, expected u16 at line 1 column 21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(via_tree<TermSize>(c.in), c.tree) << c.in;
    EXPECT_EQ(via_text<TermSize>(c.in), c.text) << c.in;
  }
}

TEST(JsonRecord, ObjectKeysReadInByteOrderInTree) {
  // Both keys are bad: the tree walks "a" < "b" order, text walks document order.
  const char* in = R"({"rows":"x","cols":"y"})";
  // Text stops at the closing quote of "x", column 11, and so does not come to the fault in cols.
  EXPECT_EQ(via_tree<TermSize>(in), R"(error: invalid type: string "y", expected u16)");
  EXPECT_EQ(via_text<TermSize>(in), R"(error: invalid type: string "x", expected u16 at line 1 column 11)");
}

// An enum is read from its name or from a map with that name as the single key and null as its
// value. Names match by exact case, so "Password" is refused.
TEST(JsonRecord, DefaultsAndLengths) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(["certificate"])", R"({"mode":"certificate","password":null,"label":null})"},
      {R"({"mode":{"password":null}})", R"({"mode":"password","password":null,"label":null})"},
      {R"({"mode":"Password"})",
       "error: unknown variant `Password`, expected `password` or `certificate`"},
      {R"({"mode":5})", "error: invalid type: integer `5`, expected string or map"},
      {R"({"mode":{}})", "error: invalid value: map, expected map with a single key"},
      {R"({"mode":{"password":1}})", "error: invalid type: integer `1`, expected unit"},
      {"[]", "error: invalid length 0, expected struct ExportOpts with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_tree<ExportOpts>(c.in), c.out) << c.in;

  // The length reported is the place of the first required field left unfilled, not the number of
  // elements given. Three elements fill name, kind and enabled; places 3 to 5 are optional and
  // skipped; cadence at place 6 is required, so the error says 6.
  EXPECT_EQ(via_tree<ScheduleInput>(R"(["n","k",true])"),
            "error: invalid length 6, expected struct ScheduleInput with 7 elements");
  // Shows what missing optional fields turn into when written: an empty list, an empty string, or
  // null for the std::optional ones.
  EXPECT_EQ(via_tree<ScheduleInput>(R"({"name":"n","kind":"k","enabled":true,"cadence":["daily"]})"),
            R"({"name":"n","kind":"k","enabled":true,"serverIds":[],"script":"","cfAction":null,)"
            R"("cadence":{"kind":"daily","at":null,"everyMin":null,"time":null,"weekday":null}})");
  EXPECT_EQ(via_tree<ScheduleInput>(R"({"name":"n","kind":"k","enabled":true,"cadence":{"kind":1}})"),
            "error: invalid type: integer `1`, expected a string");
  EXPECT_EQ(via_tree<ScheduleInput>(R"({"name":"n","kind":"k","enabled":true,"serverIds":"a","cadence":["x"]})"),
            R"(error: invalid type: string "a", expected a sequence)");
}

TEST(JsonRecord, OmittedKeysOnWrite) {
  // The unknown key password is dropped without an error, and the null appleUserId is read as
  // empty and then omitted.
  EXPECT_EQ(via_tree<User>(R"({"id":"u","username":"n","role":"admin","appleUserId":null,"password":"x"})"),
            R"({"id":"u","username":"n","role":"admin","addedAt":"","displayName":"","email":""})");
  EXPECT_EQ(via_tree<User>(R"(["u","n","admin"])"),
            R"({"id":"u","username":"n","role":"admin","addedAt":"","displayName":"","email":""})");
  EXPECT_EQ(via_tree<User>(R"(["u","n"])"), "error: invalid length 2, expected struct User with 7 elements");
  // Elements are read in order before the length is judged: the first one has the wrong type, so
  // that error wins although eight elements are also one too many.
  EXPECT_EQ(via_tree<User>(R"([1,2,3,4,5,6,7,8])"), "error: invalid type: integer `1`, expected a string");
  EXPECT_EQ(via_tree<User>(R"(["u","n","r","","","",null,8])"),
            "error: invalid length 8, expected fewer elements in array");
  EXPECT_EQ(via_tree<User>(R"({"email":"e"})"), "error: missing field `id`");

  EXPECT_EQ(via_tree<Access>(R"({"userId":"u"})"), R"({"userId":"u","serverIds":[],"level":"read"})");
  // A list of enums keeps repeats and takes both spellings of a variant, so {"files":null} is
  // written back as plain "files".
  EXPECT_EQ(via_tree<Access>(R"({"userId":"u","features":["logs","logs",{"files":null}]})"),
            R"({"userId":"u","serverIds":[],"level":"read","features":["logs","logs","files"]})");
  EXPECT_EQ(via_tree<Access>(R"({"userId":"u","features":["Logs"]})"),
            "error: unknown variant `Logs`, expected one of `metrics`, `logs`, `terminal`, `files`, "
            "`commands`, `patch`");
  // For an enum the text road answers a number with a syntax-like "expected value" at the number
  // itself, column 27. The tree road, which already knows the type, says "expected string or map"
  // for a number, as the mode cases show.
  EXPECT_EQ(via_text<Access>(R"({"userId":"u","features":[7]})"), "error: expected value at line 1 column 27");
  EXPECT_EQ(via_text<Access>(R"({"userId":"u","features":["x"]})"),
            "error: unknown variant `x`, expected one of `metrics`, `logs`, `terminal`, `files`, "
            "`commands`, `patch` at line 1 column 29");
}

// The unknown key x is skipped, yet its value is still scanned. In the first text "tru" is
// followed by the brace at column 17, where its last letter should be, so the reading fails even
// though cols and rows are fine.
TEST(JsonRecord, UnknownKeysMustStillBeWellFormedInText) {
  EXPECT_EQ(via_text<TermSize>(R"({"x":[1,{"y":tru}],"cols":1,"rows":2})"),
            "error: expected ident at line 1 column 17");
  EXPECT_EQ(via_text<TermSize>(R"({"x":[1,{"y":{}}],"cols":1,"rows":2})"), R"({"cols":1,"rows":2})");
}

// "Same" promises the same text; where the texts would differ, or might, it
// says no: numbers are told apart by their bits, values by their types.
TEST(JsonRecord, SameTextOnlyWhereTheWriterWritesTheSame) {
  // Gives records that differ in cfAction alone, so that a false answer between two of them comes
  // from that value.
  auto with_action = [](Value v) {
    ScheduleInput s{.name = "n", .kind = "script", .cfAction = std::move(v)};
    return s;
  };
  auto object = [](const char* key) {
    Value v = Value::object();
    v.set(key, 1);
    return v;
  };
  // A NaN compares unequal to itself. The case below expects false even for two copies of the same
  // one.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    ScheduleInput a, b;
    bool same;
  };
  const Case cases[] = {
      {"equal records", with_action(Value(1.5)), with_action(Value(1.5)), true},
      {"a nested field", with_action(nullptr), [&] { auto s = with_action(nullptr); s.cadence.everyMin = 5; return s; }(), false},
      {"none and null", ScheduleInput{}, with_action(nullptr), false},
      {"zero and minus zero", with_action(Value(0.0)), with_action(Value(-0.0)), false},
      {"not a number", with_action(Value(nan)), with_action(Value(nan)), false},
      {"one as a whole number and a real", with_action(Value(1)), with_action(Value(1.0)), false},
      {"another key", with_action(object("a")), with_action(object("b")), false},
      {"the same members", with_action(object("a")), with_action(object("a")), true},
      {"a list one longer", with_action(Value(Array{1, 2})), with_action(Value(Array{1, 2, 3})), false},
  };
  for (const auto& c : cases) {
    // The check is one-sided on purpose: true must mean equal texts, while false makes no promise
    // that they differ. So the texts are compared just for the cases marked same.
    EXPECT_EQ(same_text(c.a, c.b), c.same) << c.what;
    if (c.same) {
      EXPECT_EQ(to_text(c.a), to_text(c.b)) << c.what;
    }
  }
}

// Throws the value away and returns the text's length, so that readings of different types share
// one signature and fit the same std::function in the case table.
template <class T>
Result<std::size_t> size_of(std::string_view text, std::size_t bound) {
  auto v = from_text<T>(text, bound);
  if (!v) return fail(v.error());
  return text.size();
}

// A bounded reading refuses what would weigh more than its bound once made,
// where the text says it: trees, sequences, texts and maps alike.
TEST(JsonRecord, WeightBoundRefusesWhereItIsPassed) {
  using Strings = std::vector<std::string>;
  using Map = std::map<std::string, int>;
  const std::string long_text(100, 'x');
  // Bounds are inclusive: three elements fit exactly in 3 * sizeof(Value), and with room for two
  // the refusal comes at column 5, the comma before the third. A string of 100 characters is
  // refused with a bound of its slot plus 100 bytes, so it weighs more than its characters. In the
  // map, one entry fits in 100 bytes and the second is refused at the end of its key, column 10.
  struct Case {
    std::string text;
    std::size_t bound;
    std::function<Result<std::size_t>(std::string_view, std::size_t)> read;
    const char* error;  // none: read within the bound
  } cases[] = {
      {"[0,0,0]", 3 * sizeof(Value), [](auto t, auto b) { return size_of<Value>(t, b); }, nullptr},
      {"[0,0,0]", 2 * sizeof(Value), [](auto t, auto b) { return size_of<Value>(t, b); }, "line 1 column 5"},
      {R"(["",""])", 2 * sizeof(std::string), [](auto t, auto b) { return size_of<Strings>(t, b); }, nullptr},
      {R"(["","",""])", 2 * sizeof(std::string), [](auto t, auto b) { return size_of<Strings>(t, b); },
       "line 1 column 0"},  // a sequence is weighed before it is made
      {"[\"" + long_text + "\"]", sizeof(std::string) + 100, [](auto t, auto b) { return size_of<Strings>(t, b); },
       "line 1 column 103"},
      {R"({"a":1,"b":2})", 100, [](auto t, auto b) { return size_of<Map>(t, b); }, "line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto r = c.read(c.text, c.bound);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
      continue;
    }
    // Must stop the test on failure, because the next check reads r.error(), which is there just
    // for a refused reading.
    ASSERT_FALSE(r) << c.text;
    // The shift turns bytes into whole MiB. The failing bounds here are far below one MiB, so the
    // message reads "more than 0 MiB".
    EXPECT_EQ(r.error().text, fmt::format("value too large: reading it would take more than {} MiB at {}",
                                          c.bound >> 20, c.error))
        << c.text;
  }
  // The two points fit three times the text's size with a floor of 16 MiB: 1000 bytes would give
  // 3000 and are lifted to the floor, while 60 MiB give 180.
  EXPECT_EQ(weight_bound(1000), std::size_t(16) << 20);
  EXPECT_EQ(weight_bound(std::size_t(60) << 20), std::size_t(180) << 20);
}

TEST(JsonRecord, PatchTextKeepsARepeatedKeysLastValueAtEveryDepthAsItsTreeDoes) {
  // Values past the tree-read size are laid from their text: the padding
  // schedule and access entries take each change there.
  std::string pad_schedules, pad_access;
  // Each entry starts with a comma because it follows the entry under test, so first must not be
  // empty. The loop runs until the padding alone exceeds kTreeRead, which puts the whole change
  // over that size too.
  for (int i = 0; pad_schedules.size() <= Patch::kTreeRead; ++i)
    pad_schedules += fmt::format(R"(,{{"name":"pad-{}","kind":"k","enabled":true,"cadence":{{"kind":"daily"}}}})", i);
  for (int i = 0; pad_access.size() <= Patch::kTreeRead; ++i) pad_access += fmt::format(R"(,"pad-{}":{{"userId":"u"}})", i);
  auto schedules = [&](std::string_view first) { return R"({"schedules":[)" + std::string(first) + pad_schedules + "]}"; };
  auto access = [&](std::string_view first) { return R"({"access":{)" + std::string(first) + pad_access + "}}"; };
  // The changes leave out the required name, which therefore has to come from this record.
  const Team base{.name = "ops"};
  auto lay = [&](Patch p) {
    auto r = std::move(p).over(base);
    return r ? to_text(*r) : "error: " + r.error();
  };
  // Already holds kind and enabled, so a case that gives kind twice more has it three times, "k",
  // "ssh", "rdp", and the last must win. A faulty 7 is likewise harmless if a later enabled
  // follows it.
  const char* kSchedule = R"("name":"s","kind":"k","enabled":true)";
  struct Case {
    const char* what;
    std::string change;
    std::string first;  // what the first schedule or access entry reads as; empty for an error
    const char* error = nullptr;
  } cases[] = {
      {"a field of an element", schedules(fmt::format(R"({{{},"kind":"ssh","kind":"rdp","cadence":{{"kind":"d"}}}})", kSchedule)),
       R"("name":"s","kind":"rdp")"},
      {"a field two deep", schedules(fmt::format(R"({{{},"cadence":{{"kind":"d","at":"1","at":"2"}}}})", kSchedule)),
       R"("cadence":{"kind":"d","at":"2")"},
      {"a whole nested record", schedules(fmt::format(R"({{{},"cadence":{{"kind":"a"}},"cadence":{{"kind":"b"}}}})", kSchedule)),
       R"("cadence":{"kind":"b")"},
      {"a faulty value given first", schedules(fmt::format(R"({{{},"enabled":7,"enabled":false,"cadence":{{"kind":"d"}}}})", kSchedule)),
       R"("enabled":false)"},
      {"a faulty value given last", schedules(fmt::format(R"({{{},"enabled":false,"enabled":7,"cadence":{{"kind":"d"}}}})", kSchedule)),
       "", "invalid type: integer `7`, expected a boolean"},
      {"of two faults, the key first in byte order",
       schedules(R"({"name":1,"kind":2,"enabled":true,"cadence":{"kind":"d"}})"), "", "invalid type: integer `2`, expected a string"},
      {"a map's key", access(R"("ann":{"userId":"a"},"ann":{"userId":"b","level":"x","level":"write"})"),
       R"("ann":{"userId":"b","serverIds":[],"level":"write")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The tree road sets the expected answer and the text road must match it, errors included. So
    // a fault found in a long text is reported without line and column, unlike one from from_text.
    const std::string tree = lay(Patch(*parse(c.change)));
    // The second argument below is a view into this string, so the shared owner is handed over
    // together with it.
    auto owner = std::make_shared<const std::string>(c.change);
    EXPECT_EQ(lay(Patch(owner, *owner)), tree);
    if (c.error) {
      EXPECT_EQ(tree, std::string("error: ") + c.error);
    } else {
      // Looks for a fragment, as the full text also holds the long padding; the failure message is
      // cut to 300 characters for the same reason.
      EXPECT_NE(tree.find(c.first), std::string::npos) << tree.substr(0, 300);
    }
  }
}

}  // namespace
}  // namespace morvane::json

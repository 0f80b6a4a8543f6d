// The inventory's records: what reads from JSON text and from a tree, what is
// refused with which text, what is written back; server patches and the
// provider error sentence.
#include <gtest/gtest.h>

#include <functional>

#include "core/json/patch.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "support/known_texts.hpp"

namespace morvane::model {
namespace {

// "ok <compact text written back>" or "err <reader's text>".
template <class T>
std::string from_text(std::string_view text) {
  // Writing the record back straight after reading lets one expected string pin the defaults
  // filled in, the keys dropped and the order of the output.
  auto r = json::from_text<T>(text);
  return r ? "ok " + json::to_text(*r) : "err " + r.error();
}
// Gives the same form of answer by the longer route: the text becomes a tree first and the record
// is read from that. Text that is not JSON answers "parse ...", so it can't pass for a refusal by
// the record reader.
template <class T>
std::string from_tree(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse " + v.error();
  auto r = json::from_value<T>(*v);
  return r ? "ok " + json::to_text(*r) : "err " + r.error();
}

// The two readers differ here on two points. For an array with too many elements, the text reader
// reports trailing characters and the tree reader an invalid length. For a repeated key, the text
// reader refuses it and the tree reader takes the last value.
struct Case {
  const char* input;
  const char* expect;          // a whole answer, or the start of a refusal
  const char* tree = nullptr;  // when the tree reader answers otherwise
};

// Runs each case through both readers, so a change to one of them that the other doesn't share
// fails here unless the case has its own `tree` answer.
template <class T>
void check(std::initializer_list<Case> cases) {
  // A refusal is matched by its start, so anything the reader adds after the expected words
  // passes. An "ok" answer must match in full, since it is the written record.
  auto match = [](const std::string& got, std::string_view expect, const char* input) {
    if (expect.starts_with("err "))
      EXPECT_TRUE(got.starts_with(expect)) << input << "\n  got " << got;
    else
      EXPECT_EQ(got, expect) << input;
  };
  for (const auto& c : cases) {
    match(from_text<T>(c.input), c.expect, c.input);
    // The way of comparing follows the string handed over, not the case, so one case can expect a
    // refusal from text and a whole record from the tree, as the repeated `name` does.
    match(from_tree<T>(c.input), c.tree ? c.tree : c.expect, c.input);
  }
}

// The eleven keys a server cannot do without, and the same written back.
constexpr const char* kMinimal =
    R"({"id":"srv-1","name":"web","host":"h","tags":[],"os":"linux","source":"manual",)"
    R"("isSandbox":false,"access":[],"metricSource":"none","pollIntervalSec":15,"status":"up"})";
// Besides the leading "ok ", this differs from kMinimal in `"group":null`: a missing group is
// written as null in its own place after `tags`, while the other optional keys stay out when they
// have no value.
constexpr const char* kMinimalWritten =
    R"(ok {"id":"srv-1","name":"web","host":"h","tags":[],"group":null,"os":"linux","source":"manual",)"
    R"("isSandbox":false,"access":[],"metricSource":"none","pollIntervalSec":15,"status":"up"})";

// Takes members without outer braces or a leading comma, and must not be given an empty string,
// which would leave a dangling comma. A key that kMinimal already has ends up in the text twice,
// which some cases rely on.
std::string with(std::string_view extra) {
  std::string s(kMinimal);
  // size() - 1 is the position of the closing brace, so `..."status":"up"}` with `"notes":null`
  // becomes `..."status":"up","notes":null}`.
  s.insert(s.size() - 1, std::string(",") + std::string(extra));
  return s;
}
// Goes through a tree, because cutting a member out of the text would also mean finding its
// value's end and its comma. The parse result is used unchecked, as kMinimal is a fixed, valid
// text.
std::string without(std::string_view key) {
  auto v = *json::parse(kMinimal);
  v.erase(key);
  return json::write(v);
}

TEST(InventoryRecords, Server) {
  // The keys come after `status` and the note is given as an array, so the expected text shows two
  // things at once: input order doesn't matter, and a note read from an array is written as an
  // object.
  const std::string full = with(
      R"("group":"g","cloudProvider":"AWS","instanceType":"t3","patchIntervalHours":0,)"
      R"("sourceIntegrationId":"int-pve","sourceVmid":101,"sourceNode":"n1","jumpServerId":"srv-j",)"
      R"("fromQuorvel":true,"dbEngine":"mysql","notes":[["note_1","t","a","u"]])");
  // `group` moves up between `tags` and `os`, because the writer follows the record's order. An
  // interval of 0 is written, unlike a missing one.
  const std::string full_written =
      R"(ok {"id":"srv-1","name":"web","host":"h","tags":[],"group":"g","os":"linux","source":"manual",)"
      R"("isSandbox":false,"access":[],"metricSource":"none","pollIntervalSec":15,"status":"up",)"
      R"("cloudProvider":"AWS","instanceType":"t3","patchIntervalHours":0,"sourceIntegrationId":"int-pve",)"
      R"("sourceVmid":101,"sourceNode":"n1","jumpServerId":"srv-j","fromQuorvel":true,"dbEngine":"mysql",)"
      R"("notes":[{"id":"note_1","text":"t","addedAt":"a","updatedAt":"u"}]})";
  // The first "web" in the written text is the value of `name`. Replacing its three characters
  // gives what the tree reader answers when a second `name` follows the first.
  std::string renamed = kMinimalWritten;
  renamed.replace(renamed.find("web"), 3, "again");
  // The array form, left open so that cases can add elements before closing it. These twelve reach
  // `status`, and the remaining ten fields may be absent. One fewer is refused as length 11, and
  // eleven more make 23, one above the 22 fields.
  const std::string twelve =
      R"(["srv-1","web","h",[],null,"linux","manual",false,[],"none",15,"up")";
  // Cases with a lone `pollIntervalSec` or `tags` also lack required keys, yet the bad value is
  // what gets reported: values are judged as they are read, before missing keys are looked for.
  // 4294967296 is 2^32, one past the largest u32. Null is accepted for optional values such as
  // `group`, but refused for a string, boolean or list.
  check<Server>({
      {kMinimal, kMinimalWritten},
      {with(R"("fromQuorvel":false,"notes":[],"group":null,"dbEngine":null,"extra":{"x":1})")
           .c_str(),
       kMinimalWritten},
      {full.c_str(), full_written.c_str()},
      {(twelve + "]").c_str(), kMinimalWritten},
      {R"(["srv-1","web","h",[],null,"linux","manual",false,[],"none",15])",
       "err invalid length 11, expected struct Server with 22 elements"},
      {R"(["srv-1","web","h",[]])",
       "err invalid length 4, expected struct Server with 22 elements"},
      {(twelve + ",null,null,null,null,null,null,null,false,null,[],1]").c_str(),
       "err trailing characters", "err invalid length 23, expected fewer elements in array"},
      {without("tags").c_str(), "err missing field `tags`"},
      {without("status").c_str(), "err missing field `status`"},
      {with(R"("name":"again")").c_str(), "err duplicate field `name`", renamed.c_str()},
      {R"({"pollIntervalSec":4294967296})",
       "err invalid value: integer `4294967296`, expected u32"},
      {R"({"pollIntervalSec":-1})", "err invalid value: integer `-1`, expected u32"},
      {R"({"pollIntervalSec":1.5})", "err invalid type: floating point `1.5`, expected u32"},
      {R"({"pollIntervalSec":"15"})", "err invalid type: string \"15\", expected u32"},
      {R"({"tags":[1]})", "err invalid type: integer `1`, expected a string"},
      {R"({"name":null})", "err invalid type: null, expected a string"},
      {with(R"("fromQuorvel":null)").c_str(), "err invalid type: null, expected a boolean"},
      {with(R"("notes":null)").c_str(), "err invalid type: null, expected a sequence"},
      {"\"srv\"", "err invalid type: string \"srv\", expected struct Server"},
  });
  // The largest interval and the off switch of automatic scans are kept.
  auto big = json::from_text<Server>(with(R"("patchIntervalHours":0)"));
  ASSERT_TRUE(big);
  // The field is optional, so 0 has to stay distinct from "not set"; comparing with 0u fails if
  // the value was dropped.
  EXPECT_EQ(big->patchIntervalHours, 0u);
  auto top = *json::parse(kMinimal);
  // Overwrites the 15 in the tree with 2^32 - 1, the largest value that fits and one below the
  // number refused above.
  top.set("pollIntervalSec", json::Value(std::uint64_t{4294967295}));
  EXPECT_EQ(json::from_value<Server>(top)->pollIntervalSec, 4294967295u);
}

TEST(InventoryRecords, AccessMethodAndNote) {
  // A missing `authId` is written as null, while a missing `container` is left out. In an array
  // `authId` must still have its place: two elements are refused, but three are enough because
  // `container` comes last and may be absent. 65536 is one past the largest u16.
  check<AccessMethod>({
      {R"({"protocol":"ssh","port":22})", R"(ok {"protocol":"ssh","port":22,"authId":null})"},
      {R"({"protocol":"docker","port":0,"authId":"a","container":"c","x":1})",
       R"(ok {"protocol":"docker","port":0,"authId":"a","container":"c"})"},
      {R"(["ssh",22,null])", R"(ok {"protocol":"ssh","port":22,"authId":null})"},
      {R"(["ssh",22])", "err invalid length 2, expected struct AccessMethod with 4 elements"},
      {R"(["ssh",22,null,null,1])", "err trailing characters",
       "err invalid length 5, expected fewer elements in array"},
      {R"({"protocol":"ssh","port":65536})", "err invalid value: integer `65536`, expected u16"},
      {R"({"protocol":"ssh"})", "err missing field `port`"},
  });
  // `addedAt` may be missing and becomes an empty string, but `updatedAt` may not. That explains
  // the length reported for `["n","t"]`: the third place takes its default, the fourth can't, so
  // the error says 3 although two elements were given.
  check<ServerNote>({
      {R"({"id":"n","text":"t","updatedAt":"u"})",
       R"(ok {"id":"n","text":"t","addedAt":"","updatedAt":"u"})"},
      {R"({"id":"n","text":"t","addedAt":"a"})", "err missing field `updatedAt`"},
      {R"({"id":"n","text":null,"updatedAt":"u"})", "err invalid type: null, expected a string"},
      {R"({"id":"n","text":5,"updatedAt":"u"})",
       "err invalid type: integer `5`, expected a string"},
      {R"(["n","t","a","u"])", R"(ok {"id":"n","text":"t","addedAt":"a","updatedAt":"u"})"},
      {R"(["n","t","a"])", "err invalid length 3, expected struct ServerNote with 4 elements"},
      {R"(["n","t"])", "err invalid length 3, expected struct ServerNote with 4 elements"},
      {R"(["n","t","a","u","x"])", "err trailing characters",
       "err invalid length 5, expected fewer elements in array"},
  });
}

TEST(InventoryRecords, AuthenticationAndIntegration) {
  // `fromQuorvel` is written only when true, and `addedAt` is written even when empty. An unknown
  // key such as `secret` is accepted and does not come back out. Four array elements are enough,
  // since the last two fields have defaults.
  check<Authentication>({
      {R"({"id":"auth-1","name":"n","kind":"password","hint":"root"})",
       R"(ok {"id":"auth-1","name":"n","kind":"password","hint":"root","addedAt":""})"},
      {R"({"id":"a","name":"n","kind":"k","hint":"","addedAt":"t","fromQuorvel":false,"secret":"s"})",
       R"(ok {"id":"a","name":"n","kind":"k","hint":"","addedAt":"t"})"},
      {R"({"id":"a","name":"n","kind":"k","hint":"","fromQuorvel":true})",
       R"(ok {"id":"a","name":"n","kind":"k","hint":"","addedAt":"","fromQuorvel":true})"},
      {R"({"id":"a","name":"n","kind":"k"})", "err missing field `hint`"},
      {R"({"id":"a","name":"n","kind":"k","hint":"","fromQuorvel":null})",
       "err invalid type: null, expected a boolean"},
      {R"(["a","n","k","h"])", R"(ok {"id":"a","name":"n","kind":"k","hint":"h","addedAt":""})"},
      {R"(["a","n","k"])", "err invalid length 3, expected struct Authentication with 6 elements"},
      {R"(["a","n","k","h","t",false,1])", "err trailing characters",
       "err invalid length 7, expected fewer elements in array"},
  });
  // Settings values must be strings: a port of 22 is refused and "22" is kept. A missing `config`
  // reads as an empty map and is written as `{}`, so five array elements are enough.
  check<Integration>({
      {R"({"id":"int-ai","kind":"ai","name":"AI Providers","status":"error","detail":"d"})",
       R"(ok {"id":"int-ai","kind":"ai","name":"AI Providers","status":"error","detail":"d","config":{}})"},
      {R"(["int-ai","ai","AI Providers","disconnected","Not connected"])",
       R"(ok {"id":"int-ai","kind":"ai","name":"AI Providers","status":"disconnected","detail":"Not connected","config":{}})"},
      {R"(["int-ai","ai","AI Providers","disconnected"])",
       "err invalid length 4, expected struct Integration with 6 elements"},
      {R"({"id":"i","kind":"k","name":"n","status":"s","detail":"d","config":{"port":22}})",
       "err invalid type: integer `22`, expected a string"},
      {R"({"id":"i","kind":"k","name":"n","status":"s","detail":"d","config":{"port":"22"},"secret":"x"})",
       R"(ok {"id":"i","kind":"k","name":"n","status":"s","detail":"d","config":{"port":"22"}})"},
      {R"({"id":"i","kind":"k","name":"n","status":"s","status":"t","detail":"d"})",
       "err duplicate field `status`",
       R"(ok {"id":"i","kind":"k","name":"n","status":"t","detail":"d","config":{}})"},
  });
  // A settings map reads the same whatever order its entries were written in.
  EXPECT_EQ(
      json::from_text<Integration>(
          R"({"id":"i","kind":"k","name":"n","status":"s","detail":"d","config":{"b":"2","a":"1"}})")
          ->config,
      (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

TEST(InventoryRecords, KindsAndStatusesAreViewsOfTheStoredText) {
  // The last list holds near misses of the known words: a capital letter, an underscore for the
  // hyphen, a trailing blank and a fragment.
  morvane::testing::expect_known_texts(parse_credential_kind, credential_kind_name,
                              {{"ssh-key", CredentialKind::ssh_key},
                               {"password", CredentialKind::password},
                               {"cf-token", CredentialKind::cf_token},
                               {"api-key", CredentialKind::api_key},
                               {"cloud-cred", CredentialKind::cloud_cred}},
                              {"Password", "ssh_key", "cf-token ", "key"});
  morvane::testing::expect_known_texts(parse_integration_kind, integration_kind_name,
                              {{"pve", IntegrationKind::pve},
                               {"vmware", IntegrationKind::vmware},
                               {"docker", IntegrationKind::docker},
                               {"gdrive", IntegrationKind::gdrive},
                               {"mail", IntegrationKind::mail},
                               {"ai", IntegrationKind::ai},
                               {"sandbox", IntegrationKind::sandbox}},
                              {"PVE", " ai", "smtp"});
  morvane::testing::expect_known_texts(parse_integration_status, integration_status_name,
                              {{"connected", IntegrationStatus::connected},
                               {"disconnected", IntegrationStatus::disconnected}},
                              {"Connected", "error", "connecting"});

  // A text outside the vocabulary reads, means `other` and is written back as it came.
  auto auth = json::from_text<Authentication>(R"({"id":"a","name":"n","kind":"Password","hint":""})");
  // Stops the test on a refusal, because the lines below dereference the result.
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(credential_kind_of(*auth), CredentialKind::other);
  EXPECT_EQ(json::to_text(*auth), R"({"id":"a","name":"n","kind":"Password","hint":"","addedAt":""})");
  auto integration =
      json::from_text<Integration>(R"({"id":"i","kind":"k","name":"n","status":"error","detail":"d"})");
  ASSERT_TRUE(integration) << integration.error();
  EXPECT_EQ(integration_kind_of(*integration), IntegrationKind::other);
  // "error" is a status that records do carry, yet it has no value of its own in the enum. Code
  // that needs to tell it apart must look at the stored text.
  EXPECT_EQ(integration_status_of(*integration), IntegrationStatus::other);
  EXPECT_FALSE(is_connected(*integration));
  EXPECT_EQ(json::to_text(*integration),
            R"({"id":"i","kind":"k","name":"n","status":"error","detail":"d","config":{}})");

  // The catalogue is the known kinds in their order, each disconnected.
  const auto catalog = builtin_integration_catalog();
  // An assertion rather than an expectation, as catalog[0] is read next. A new kind changes this
  // count and the list below.
  ASSERT_EQ(catalog.size(), 7u);
  EXPECT_EQ(json::to_text(catalog[0]),
            R"({"id":"int-pve","kind":"pve","name":"Proxmox VE","status":"disconnected",)"
            R"("detail":"Not connected","config":{}})");
  // Joining the entries into one string checks order, ids and texts in a single comparison. Each
  // id is "int-" followed by the kind.
  std::string listed;
  for (const auto& i : catalog)
    listed += i.id + " " + i.kind + " " + i.name + " " + i.status + " " + i.detail + "; ";
  EXPECT_EQ(listed,
            "int-pve pve Proxmox VE disconnected Not connected; "
            "int-vmware vmware VMware vSphere disconnected Not connected; "
            "int-docker docker Docker Engine disconnected Not connected; "
            "int-gdrive gdrive Google Drive disconnected Not connected; "
            "int-mail mail Mail (SMTP) disconnected Not connected; "
            "int-ai ai AI Providers disconnected Not connected; "
            "int-sandbox sandbox Sandbox disconnected Not connected; ");
}

TEST(InventoryRecords, ArgumentRecords) {
  // ServerInput is copied into a Server so that the server's writer can show it. Only the fields
  // copied here appear in the answer; a field added to the input needs a line here before these
  // cases can see it.
  auto input = [](std::string_view text) {
    auto v = json::parse(text);
    auto r = json::from_value<ServerInput>(*v);
    if (!r) return "err " + r.error();
    Server s{.name = r->name,
             .host = r->host,
             .tags = r->tags,
             .group = r->group,
             .os = r->os,
             .source = r->source,
             .isSandbox = r->isSandbox,
             .access = r->access,
             .metricSource = r->metricSource,
             .pollIntervalSec = r->pollIntervalSec,
             .cloudProvider = r->cloudProvider,
             .patchIntervalHours = r->patchIntervalHours};
    return "ok " + json::to_text(s);
  };
  // Six keys are enough; tags, group, isSandbox and access get defaults. `id` and `status` are
  // empty because the input has no such fields, and they stay empty when a caller sends them.
  const std::string six =
      R"(ok {"id":"","name":"n","host":"h","tags":[],"group":null,"os":"linux","source":"manual",)"
      R"("isSandbox":false,"access":[],"metricSource":"none","pollIntervalSec":15,"status":""})";
  // Ten elements, left open, up to the last required field. With `["n","h"]`, tags and group take
  // their defaults and `os`, in the fifth place, is the first that can't, so the error says length
  // 4. Adding nine elements gives 19, one above the 18 fields.
  const std::string ten = R"(["n","h",[],null,"linux","manual",false,[],"none",15)";
  // `"notes":[1]` passes because the input doesn't read that key. When several required keys are
  // missing, the first in field order is named: `{"os":"linux"}` reports `name`, not `host`.
  struct In {
    std::string text, expect;
  } cases[] = {
      {R"({"name":"n","host":"h","os":"linux","source":"manual","metricSource":"none","pollIntervalSec":15})",
       six},
      {R"({"name":"n","host":"h","os":"linux","source":"manual","metricSource":"none","pollIntervalSec":15,)"
       R"("id":"x","status":"up","notes":[1],"fromQuorvel":true,"group":null})",
       six},
      {ten + "]", six},
      {R"(["n","h",[],null,"linux","manual",false,[],"none"])",
       "err invalid length 9, expected struct ServerInput with 18 elements"},
      {R"(["n","h"])", "err invalid length 4, expected struct ServerInput with 18 elements"},
      {ten + ",null,null,null,null,null,null,null,null,1]",
       "err invalid length 19, expected fewer elements in array"},
      {R"({"name":"n","os":"linux","source":"manual","metricSource":"none","pollIntervalSec":15})",
       "err missing field `host`"},
      {R"({"os":"linux"})", "err missing field `name`"},
      {R"({"name":"n","host":"h","tags":null})", "err invalid type: null, expected a sequence"},
      {R"({"name":"n","host":"h","isSandbox":null})", "err invalid type: null, expected a boolean"},
      {R"({"name":"n","host":"h","pollIntervalSec":4294967296})",
       "err invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","host":"h","pollIntervalSec":7.5})",
       "err invalid type: floating point `7.5`, expected u32"},
      {R"({"name":"n","host":"h","access":[{"protocol":"ssh","port":70000}]})",
       "err invalid value: integer `70000`, expected u16"},
      {R"("server")", "err invalid type: string \"server\", expected struct ServerInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(input(c.text), c.expect) << c.text;

  // Joins the four fields with bars, so an empty secret shows as nothing after the last bar. An
  // empty secret is accepted, while a missing or null one is refused, and the array form has no
  // defaults to fall back on.
  auto auth = [](std::string_view text) {
    auto r = json::from_value<AuthInput>(*json::parse(text));
    return r ? "ok " + r->name + "|" + r->kind + "|" + r->hint + "|" + r->secret
             : "err " + r.error();
  };
  EXPECT_EQ(auth(R"({"name":"n","kind":"k","hint":"h","secret":"","id":"x"})"), "ok n|k|h|");
  EXPECT_EQ(auth(R"({"name":"n","kind":"k","hint":"h"})"), "err missing field `secret`");
  EXPECT_EQ(auth(R"(["n","k","h"])"),
            "err invalid length 3, expected struct AuthInput with 4 elements");
  EXPECT_EQ(auth(R"(["n","k","h","s","x"])"),
            "err invalid length 5, expected fewer elements in array");
  EXPECT_EQ(auth("7"), "err invalid type: integer `7`, expected struct AuthInput");
  EXPECT_EQ(auth(R"({"name":"n","kind":"k","hint":"h","secret":null})"),
            "err invalid type: null, expected a string");
}

TEST(InventoryRecords, ServerPatch) {
  // Keys given twice: the tree keeps the later ones.
  auto read = json::from_value<Server>(*json::parse(with(
      R"("tags":["a","b"],"group":"g","jumpServerId":"srv-j","access":[["ssh",22,"auth-1"],["docker",0,null,"c"]],)"
      R"("notes":[["n1","t","a","u"]])")));
  ASSERT_TRUE(read) << read.error();
  // The base has a group, a jump server, notes and two access methods, so a patch that clears or
  // replaces them can't pass by doing nothing.
  const Server base = *read;
  // Laid from its tree (a small call) and from its text (a large member of a
  // large call): one answer.
  auto patched = [&](std::string_view change) {
    auto r = apply_server_patch(base, *json::parse(change));
    std::string answer = r ? "ok " + json::to_text(*r) : "err " + r.error();
    // The view handed to the patch must point into this shared copy, not into `change`, and `text`
    // stays alive until the lambda returns.
    auto text = std::make_shared<const std::string>(change);
    auto t = apply_server_patch(base, json::Patch(text, *text));
    EXPECT_EQ(t ? "ok " + json::to_text(*t) : "err " + t.error(), answer) << change.substr(0, 200) << " from text";
    return answer;
  };
  // Values longer than a tree is made of for reading them.
  std::vector<std::string> many_tags;
  std::string tags_text;
  // The size is tested before each round, so the loop ends with text strictly longer than the
  // limit, even without its brackets. The rounds add `"tag-0"`, then `,"tag-1"`, and many_tags
  // grows in step to serve as the expected value.
  for (int i = 0; tags_text.size() <= json::Patch::kTreeRead; ++i) {
    many_tags.push_back("tag-" + std::to_string(i));
    tags_text += (i ? ",\"" : "\"") + many_tags.back() + "\"";
  }
  std::vector<model::ServerNote> many_notes;
  std::string notes_text;
  // Same growth for notes, written as objects. The fields in the list and in the text must stay
  // equal, because the patched record is compared with many_notes.
  for (int i = 0; notes_text.size() <= json::Patch::kTreeRead; ++i) {
    many_notes.push_back({"n" + std::to_string(i), "text " + std::to_string(i), "a", "u"});
    notes_text += fmt::format(R"({}{{"id":"n{}","text":"text {}","addedAt":"a","updatedAt":"u"}})", i ? "," : "", i, i);
  }
  const std::string same = "ok " + json::to_text(base);
  // A case has either an edit or an error. A patch that is an array or null changes nothing,
  // although an array is a valid way to write a whole server.
  struct P {
    std::string change;
    std::function<void(Server&)> edit;  // how the record should differ; none for an error
    const char* error = nullptr;
  } cases[] = {
      {R"({"jumpServerId":null})", [](Server& s) { s.jumpServerId.reset(); }},
      {R"({"notes":[]})", [](Server& s) { s.notes.clear(); }},
      {R"({"access":[{"protocol":"ssh","port":2222}]})",
       [](Server& s) {
         // A list in a patch replaces the stored one and is not merged: the docker entry of the
         // base goes too, and the ssh entry loses its "auth-1".
         s.access = {{"ssh", 2222, {}, {}}};
       }},
      {R"({"tags":["only"]})", [](Server& s) { s.tags = {"only"}; }},
      {R"({"patchIntervalHours":6})", [](Server& s) { s.patchIntervalHours = 6u; }},
      {R"({"group":null,"dbEngine":"redis"})",
       [](Server& s) {
         // Null clears an optional field. For a required one such as `name` it is an error, as a
         // case below shows.
         s.group.reset();
         s.dbEngine = "redis";
       }},
      // Neither the id nor the team mark can be laid over a stored server.
      {R"({"id":"srv-other","fromQuorvel":true,"name":"renamed"})",
       [](Server& s) { s.name = "renamed"; }},
      {R"({"notAField":1})", [](Server&) {}},
      {R"([{"name":"x"}])", [](Server&) {}},
      {"null", [](Server&) {}},
      {R"({"name":null})", nullptr, "invalid type: null, expected a string"},
      {R"({"tags":"a,b"})", nullptr, "invalid type: string \"a,b\", expected a sequence"},
      {R"({"pollIntervalSec":"15"})", nullptr, "invalid type: string \"15\", expected u32"},
      {R"({"access":[["ssh",22]]})", nullptr,
       "invalid length 2, expected struct AccessMethod with 4 elements"},
      // A key given twice keeps its last value; of two faults, the key first in byte order speaks.
      {R"({"name":5,"name":"second"})", [](Server& s) { s.name = "second"; }},
      {R"({"tags":"x","name":null})", nullptr, "invalid type: null, expected a string"},
      {R"({"tags":[)" + tags_text + R"(],"junk":[)" + tags_text + R"(]})", [&](Server& s) { s.tags = many_tags; }},
      {R"({"notes":[)" + notes_text + R"(],"name":"n"})",
       [&](Server& s) {
         // A long member and a short one in the same change must both take effect, whichever way
         // each is read.
         s.notes = many_notes;
         s.name = "n";
       }},
      {R"({"tags":[)" + tags_text + R"(,7]})", nullptr, "invalid type: integer `7`, expected a string"},
      {R"({"notes":[)" + notes_text + R"(,{"id":"x"}]})", nullptr, "missing field `text`"},
  };
  for (const auto& c : cases) {
    if (c.error) {
      // Compared in full, unlike in check(). Messages are cut to 200 characters because some
      // changes are longer than the tree limit.
      EXPECT_EQ(patched(c.change), std::string("err ") + c.error) << c.change.substr(0, 200);
      continue;
    }
    // A fresh copy for each case, so edits don't add up. Comparing the written texts also catches
    // a field that changed without being named in the patch.
    Server want = base;
    c.edit(want);
    EXPECT_EQ(patched(c.change), "ok " + json::to_text(want)) << c.change.substr(0, 200);
  }
  EXPECT_EQ(patched("{}"), same);
}

TEST(InventoryRecords, ProviderErrorText) {
  const std::string key = "sk-live-1234";
  std::string long_ascii(600, 'm');
  std::string long_wide;
  // 600 characters make 1200 bytes. The expected 1024 bytes are 512 of them, so the limit counts
  // characters, not bytes, and never splits one.
  for (int i = 0; i < 600; ++i) long_wide += "\xC3\xA9";  // é, two bytes each
  // The key starts at character 510. Redacting first gives 509 x's and "[redacted]", and the cut
  // at 512 leaves "[re". Cutting first would leave "sk-", a piece of the key that no longer
  // matches and so would be shown.
  std::string key_at_510 = std::string(509, 'x') + key + " tail";
  // An empty key must replace nothing. "aa" in "aaaa" is found at 0 and then at 2, since the
  // search goes on after each match, which gives two replacements. The "provider error: " prefix
  // is not counted in the 512.
  struct C {
    std::string message, key, expect;
  } cases[] = {
      {"bad key " + key + ", really " + key, key,
       "provider error: bad key [redacted], really [redacted]"},
      {"plain", "", "provider error: plain"},
      {"no key here", key, "provider error: no key here"},
      {"aaaa", "aa", "provider error: [redacted][redacted]"},
      {long_ascii, key, "provider error: " + std::string(512, 'm')},
      {long_wide, key, "provider error: " + long_wide.substr(0, 1024)},
      // The cut falls inside the replacement, never inside the key.
      {key_at_510, key, "provider error: " + std::string(509, 'x') + "[re"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(provider_error_text(c.message, c.key), c.expect) << c.message;
}

}  // namespace
}  // namespace morvane::model

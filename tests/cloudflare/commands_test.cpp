// The Cloudflare commands through the command road, against the stand-in.
#include <map>

#include "cloudflare/readers.hpp"
#include "cloudflare_fixture.hpp"
#include "cloudflare/state.hpp"
#include "core/json/record.hpp"
#include "model/credentials.hpp"
#include "store/store.hpp"

namespace morvane::cloudflare {
namespace {

using testing::CloudflareTest;
using testing::zone_object;

std::string zones_json(int n, int from = 0) {
  std::string out;
  for (int i = from; i < from + n; ++i)
    out += (out.empty() ? "" : ",") + zone_object(fmt::format("zone-{:03d}", i), fmt::format("z{:03d}.example", i));
  return "[" + out + "]";
}

std::string ids_of(const json::Value& list) {
  std::string out;
  for (const auto& e : list.as_array()) out += (out.empty() ? "" : " ") + e.find("id")->as_string();
  return out;
}

TEST_F(CloudflareTest, WithoutATokenNothingIsSent) {
  const std::string no_token = "err No Cloudflare token configured — add one under Authentications";
  struct C {
    std::string command, args, expect;
  } cases[] = {
      {"list_zones", "{}", no_token},
      {"list_records", R"({"zoneId":"z"})", no_token},
      {"add_record", R"({"rec":{"zoneId":"z","type":"A","name":"n","content":"c"}})", no_token},
      {"export_dns", R"({"zoneId":"z"})", no_token},
      {"import_dns", R"({"zoneId":"z","bind":"   \n","proxied":false})", no_token},
      // The zone checks come first.
      {"update_record", R"({"record":["r","z","A","n","c",false,1]})",
       "err record's zone unknown — open its zone first"},
      {"delete_record", R"({"recordId":"r"})", "err record's zone unknown — open its zone first"},
      {"transfer_record", R"({"recordId":"r","targetZoneIds":["z2"],"mode":"copy"})",
       "err record's zone unknown — open its zone first"},
      // Arguments are read before anything else.
      {"import_dns", R"({"zoneId":"z","bind":"x","proxied":"true"})",
       "err invalid args `proxied` for command `import_dns`: invalid type: string \"true\", expected a boolean"},
      {"import_dns", R"({"zoneId":"z","bind":"x"})",
       "err invalid args `proxied` for command `import_dns`: command import_dns missing required key proxied"},
      {"update_record", R"({"record":{"id":"r","zoneId":"z","type":"A","name":"n","content":"c","ttl":1}})",
       "err invalid args `record` for command `update_record`: missing field `proxied`"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.expect) << c.command;
  EXPECT_TRUE(requests().empty());
}

TEST_F(CloudflareTest, ZonesAreSummarisedFourAtATimeInPageOrder) {
  add_token();
  // 53 zones: a page of 50 and one of 3; every answer takes 40 ms.
  setup(R"({"latency":0.04,"zones":)" + zones_json(53) + "}");
  auto zones = ok(call("list_zones"));
  ASSERT_EQ(zones.as_array().size(), 53u);
  std::string expect;
  for (int i = 0; i < 53; ++i) expect += (i ? " " : "") + fmt::format("zone-{:03d}", i);
  EXPECT_EQ(ids_of(zones), expect);
  EXPECT_EQ(zones.as_array()[7],
            json::parse(R"({"id":"zone-007","name":"z007.example","status":"active","plan":"Free","sslMode":"full",)"
                        R"("wafEnabled":false,"alwaysHttps":true,"recordCount":0})")
                .value());

  EXPECT_EQ(control("stats").find("max_in_flight")->as_uint(), 4u);

  // Two page requests and two per zone. On the stand-in's one counter of
  // arrivals and answers: a page is asked for only when every zone before it
  // is done, and a zone's first request comes only when all zones but three
  // before it are done, whatever the threads' timing.
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u + 2 * 53);
  std::map<int, std::uint64_t> started, finished;  // zone -> its count request's arrival, its settings' answer
  std::uint64_t page2 = 0;
  for (const auto& r : seen) {
    const std::string& path = r.find("path")->as_string();
    ASSERT_TRUE(r.find("done_at")) << path;
    if (path == "/client/v4/zones?per_page=50&page=2") page2 = r.find("arrived_at")->as_uint();
    if (!path.starts_with("/client/v4/zones/zone-")) continue;
    int zone = std::stoi(path.substr(22, 3));
    if (path.ends_with("/dns_records?per_page=1")) started[zone] = r.find("arrived_at")->as_uint();
    if (path.ends_with("/settings")) finished[zone] = r.find("done_at")->as_uint();
  }
  EXPECT_EQ(seen[0].find("path")->as_string(), "/client/v4/zones?per_page=50&page=1");
  ASSERT_EQ(started.size(), 53u);
  ASSERT_EQ(finished.size(), 53u);
  for (int i = 0; i < 50; ++i) EXPECT_LT(finished[i], page2) << i;
  for (int i = 50; i < 53; ++i) EXPECT_GT(started[i], page2) << i;
  for (int k = 0; k < 53; ++k) {
    const int first = k < 50 ? 0 : 50;
    int done_before = 0;
    for (int j = first; j < k; ++j) done_before += finished[j] < started[k];
    EXPECT_GE(done_before, k - first - 3) << "zone " << k;
  }
}

TEST_F(CloudflareTest, ZoneSummariesTakeDefaultsForWhatCannotBeRead) {
  add_token();
  setup(R"({"zones":[{"id":"z1","name":"one.example"},{"name":"no-id.example","status":5,"plan":{"name":3}},)"
        R"({"id":"z3","name":"three.example","status":"pending","plan":{"name":"Pro"}}],)"
        R"("settings":{"z1":[{"id":"ssl","value":2},{"id":"waf","value":"ON"},{"id":"always_use_https","value":"on"}]}})");
  route("GET", api("/zones/z3/settings"),
        R"([{"status":403,"body":{"success":false,"errors":[{"code":9109,"message":"Unauthorized"}]}}])");
  route("GET", api("/zones/z1/dns_records"),
        R"([{"body":{"success":false,"errors":[],"result_info":{"total_count":7}}}])");
  route("GET", api("/zones/z3/dns_records"), R"([{"body":{"success":true,"result_info":{"total_count":4294967301}}}])");
  EXPECT_EQ(call("list_zones"),
            R"(ok [{"id":"z1","name":"one.example","status":"unknown","plan":"","sslMode":"unknown","wafEnabled":false,"alwaysHttps":true,"recordCount":7},)"
            R"({"id":"","name":"no-id.example","status":"unknown","plan":"","sslMode":"unknown","wafEnabled":false,"alwaysHttps":false,"recordCount":0},)"
            R"({"id":"z3","name":"three.example","status":"pending","plan":"Pro","sslMode":"unknown","wafEnabled":false,"alwaysHttps":false,"recordCount":5}])");
}

TEST_F(CloudflareTest, ZoneListingFailuresDropEverything) {
  add_token();
  setup(R"({"zones":)" + zones_json(3) + "}");
  route("GET", api("/zones?per_page=50&page=1"),
        R"([{"body":{"success":true,"result":)" + zones_json(2) + R"(,"result_info":{"total_pages":2}}}])");
  route("GET", api("/zones?per_page=50&page=2"),
        R"([{"body":{"success":false,"errors":[{"code":1003,"message":"second page"}]}}])");
  EXPECT_EQ(call("list_zones"), "err cloudflare error [1003]: second page");

  control("reset");
  EXPECT_EQ(call("list_zones"), "ok []");
  EXPECT_EQ(request_lines(), std::vector<std::string>{"GET /client/v4/zones?per_page=50&page=1"});

  add_token("auth-cf0", "wrong");
  {
    auto store = app->store.lock();
    std::swap(store->auths.front(), store->auths.back());
  }
  EXPECT_EQ(call("list_zones"),
            "err insufficient token scope (needs the relevant Edit permission) [10000]: Authentication error");
}

TEST_F(CloudflareTest, RecordsAreListedByPageAndRememberTheirZone) {
  add_token();
  std::string recs;
  for (int i = 0; i < 250; ++i)
    recs += (i ? "," : "") + fmt::format(R"({{"id":"r{}","type":"A","name":"h{}.one.example","content":"192.0.2.1","ttl":60}})", i, i);
  setup("{\"zones\":[" + zone_object("z1", "one.example") + "," + zone_object("z2", "two.example") +
        R"(],"records":{"z1":[)" + recs + "]}}");
  EXPECT_EQ(call("list_records", R"({"zoneId":"z2"})"), "ok []");
  EXPECT_TRUE(cloudflare::state_of(*app).record_zones.lock()->empty());

  auto listed = ok(call("list_records", R"({"zoneId":"z1"})"));
  ASSERT_EQ(listed.as_array().size(), 250u);
  EXPECT_EQ(listed.as_array()[249].find("id")->as_string(), "r249");
  EXPECT_EQ(listed.as_array()[0],
            json::parse(R"({"id":"r0","zoneId":"z1","type":"A","name":"h0.one.example","content":"192.0.2.1","proxied":false,"ttl":60})")
                .value());
  EXPECT_EQ(new_request_lines().size(), 4u);  // one for z2, three for z1
  EXPECT_EQ(request_lines().back(), "GET /client/v4/zones/z1/dns_records?per_page=100&page=3");
  EXPECT_EQ(cloudflare::state_of(*app).record_zones.lock()->size(), 250u);
  EXPECT_EQ(cloudflare::state_of(*app).record_zones.lock()->at("r17"), "z1");

  // A failing page leaves the map as it was; a later listing elsewhere moves an id.
  route("GET", api("/zones/z2/dns_records"),
        R"([{"body":{"success":true,"result":[{"id":"r17"}],"result_info":{"total_pages":2}}},)"
        R"({"body":{"success":false,"errors":[{"code":1,"message":"later page"}]}}])");
  EXPECT_EQ(call("list_records", R"({"zoneId":"z2"})"), "err cloudflare error [1]: later page");
  EXPECT_EQ(cloudflare::state_of(*app).record_zones.lock()->at("r17"), "z1");
  route("GET", api("/zones/z2/dns_records"), R"([{"body":{"success":true,"result":[{"id":"r17"}]}}])");
  ok(call("list_records", R"({"zoneId":"z2"})"));
  EXPECT_EQ(cloudflare::state_of(*app).record_zones.lock()->at("r17"), "z2");
  EXPECT_EQ(cloudflare::state_of(*app).record_zones.lock()->size(), 250u);
}

TEST_F(CloudflareTest, AddUpdateAndDeleteARecord) {
  add_token();
  setup("{\"zones\":[" + zone_object("z1", "one.example") + "," + zone_object("z2", "two.example") + "]}");

  std::string answer = call("add_record", R"({"rec":{"zoneId":"z1","type":"A","name":"www.one.example","content":"192.0.2.7"}})");
  const std::string id = ok(answer).find("id")->as_string();
  EXPECT_EQ(answer, R"(ok {"id":")" + id +
                        R"(","zoneId":"z1","type":"A","name":"www.one.example","content":"192.0.2.7","proxied":false,"ttl":1})");
  EXPECT_EQ(requests().back().find("body")->as_string(),
            R"({"content":"192.0.2.7","name":"www.one.example","proxied":false,"ttl":1,"type":"A"})");
  auto event = event_titled("DNS record added");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->category, "cloudflare");
  EXPECT_EQ(event->severity, "info");
  EXPECT_EQ(event->body, "A www.one.example → 192.0.2.7");
  EXPECT_EQ(json::to_text(event->meta), R"({"zoneId":"z1","recordId":")" + id + R"("})");

  // Updated at once, without a listing; the log shows what the API returned.
  route("PATCH", api("/zones/z1/dns_records/" + id),
        R"([{"body":{"success":true,"result":{"id":")" + id +
            R"(","type":"A","name":"api.one.example","content":"192.0.2.8","ttl":120,"proxied":true}}}])");
  std::string record = R"({"id":")" + id + R"(","zoneId":"z1","type":"A","name":"www.one.example","content":"192.0.2.9","proxied":true,"ttl":120,"priority":null})";
  EXPECT_EQ(call("update_record", "{\"record\":" + record + "}"),
            R"(ok {"id":")" + id + R"(","zoneId":"z1","type":"A","name":"api.one.example","content":"192.0.2.8","proxied":true,"ttl":120})");
  EXPECT_EQ(requests().back().find("body")->as_string(),
            R"({"content":"192.0.2.9","name":"www.one.example","proxied":true,"ttl":120,"type":"A"})");
  event = event_titled("DNS record updated");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->body, "A api.one.example → 192.0.2.8");

  // An update that names another zone is refused before anything is sent.
  forget_requests();
  std::string other = record;
  other.replace(other.find("\"z1\""), 4, "\"z2\"");
  EXPECT_EQ(call("update_record", "{\"record\":" + other + "}"), "err record zone does not match the loaded record");
  EXPECT_TRUE(new_request_lines().empty());

  // A refused delete keeps the entry and logs nothing.
  route("DELETE", api("/zones/z1/dns_records/" + id),
        R"([{"body":{"success":false,"errors":[{"code":1061,"message":"locked"}]}},{"body":{"success":true,"result":{"id":")" + id + R"("}}}])");
  EXPECT_EQ(call("delete_record", R"({"recordId":")" + id + "\"}"), "err cloudflare error [1061]: locked");
  EXPECT_EQ(cloudflare::state_of(*app).record_zones.lock()->count(id), 1u);
  EXPECT_EQ(call("delete_record", R"({"recordId":")" + id + "\"}"), "ok null");
  EXPECT_EQ(cloudflare::state_of(*app).record_zones.lock()->count(id), 0u);
  event = event_titled("DNS record deleted");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->body, id);
  EXPECT_EQ(count_titled("DNS record deleted", 1), 1u);

  forget_requests();
  EXPECT_EQ(call("delete_record", R"({"recordId":")" + id + "\"}"), "err record's zone unknown — open its zone first");
  EXPECT_EQ(call("update_record", "{\"record\":" + record + "}"), "err record's zone unknown — open its zone first");
  EXPECT_TRUE(new_request_lines().empty());

  // A refused creation leaves no entry and no event.
  route("POST", api("/zones/z2/dns_records"),
        R"([{"body":{"success":false,"errors":[{"code":81057,"message":"The record already exists."}]}}])");
  EXPECT_EQ(call("add_record", R"({"rec":["z2","MX","two.example","mail.two.example",false,300]})"),
            "err cloudflare error [81057]: The record already exists.");
  EXPECT_EQ(requests().back().find("body")->as_string(),
            R"({"content":"mail.two.example","name":"two.example","priority":10,"ttl":300,"type":"MX"})");
  EXPECT_EQ(cloudflare::state_of(*app).record_zones.lock()->size(), 0u);
  EXPECT_EQ(count_titled("DNS record added", 1), 1u);
}

TEST_F(CloudflareTest, UpdateBodiesFollowTheRecordType) {
  add_token();
  setup("{\"zones\":[" + zone_object("z1", "one.example") + R"(],"records":{"z1":[)"
        R"({"id":"srv","type":"SRV","name":"_sip._tcp.one.example","content":"10 5060 sip.one.example","priority":1,"data":{"port":5060}},)"
        R"({"id":"caa","type":"CAA","name":"one.example","content":"0 issue ca.example"},)"
        R"({"id":"mx","type":"MX","name":"one.example","content":"mail.one.example","priority":5}]}})");
  ok(call("list_records", R"({"zoneId":"z1"})"));
  struct C {
    std::string record, body;
  } cases[] = {
      {R"(["srv","z1","SRV","_sip._tcp.one.example","10 5060 sip.one.example",false,1,1,{"port":5061,"weight":5}])",
       R"({"data":{"port":5061,"weight":5},"name":"_sip._tcp.one.example","ttl":1,"type":"SRV"})"},
      {R"(["srv","z1","SRV","_sip._tcp.one.example","10 5060 sip.one.example",false,1,1,{}])",
       R"({"content":"10 5060 sip.one.example","name":"_sip._tcp.one.example","priority":1,"ttl":1,"type":"SRV"})"},
      {R"(["srv","z1","SRV","_sip._tcp.one.example","10 5060 sip.one.example",false,1])",
       R"({"content":"10 5060 sip.one.example","name":"_sip._tcp.one.example","priority":10,"ttl":1,"type":"SRV"})"},
      {R"(["caa","z1","CAA","one.example","0 issue ca.example",false,1,null,{"tag":"issue"}])",
       R"({"data":{"tag":"issue"},"name":"one.example","ttl":1,"type":"CAA"})"},
      {R"(["mx","z1","MX","one.example","mail.one.example",false,1,5,{"port":1}])",
       R"({"content":"mail.one.example","name":"one.example","priority":5,"ttl":1,"type":"MX"})"},
  };
  for (const auto& c : cases) {
    ok(call("update_record", "{\"record\":" + c.record + "}"));
    EXPECT_EQ(requests().back().find("method")->as_string(), "PATCH");
    EXPECT_EQ(requests().back().find("body")->as_string(), c.body) << c.record;
  }
}

TEST_F(CloudflareTest, ExportCountsRecordLinesAndLabelsFailures) {
  add_token();
  setup("{\"zones\":[" + zone_object("z1", "one.example") + R"(,{"id":"z2"}],"records":{"z1":[)"
        R"({"id":"a","type":"A","name":"www.one.example","content":"192.0.2.1","ttl":300},)"
        R"({"id":"b","type":"MX","name":"one.example","content":"mail.one.example","priority":10,"ttl":1}]}})");
  auto out = ok(call("export_dns", R"({"zoneId":"z1"})"));
  EXPECT_EQ(out.find("zoneId")->as_string(), "z1");
  EXPECT_EQ(out.find("zoneName")->as_string(), "one.example");
  EXPECT_EQ(out.find("records")->as_uint(), 2u);
  EXPECT_EQ(out.find("bind")->as_string(),
            ";;\n;; Domain:     one.example.\n;;\n$ORIGIN one.example.\n$TTL 3600\n\n"
            "www.one.example.\t300\tIN\tA\t192.0.2.1\none.example.\t1\tIN\tMX\t10 mail.one.example\n");
  EXPECT_EQ(morvane::testing::header_of(requests()[0], "Authorization"), "Bearer cf-test-token");

  std::string long_page = "  <html>" + std::string(500, 'x') + "</html>";
  struct C {
    std::string zone, answer, expect;
  } cases[] = {
      {"z1", R"({"status":200,"body":"not a zone file\n  indented\nsecond","headers":{"Content-Type":"text/plain"}})",
       R"(ok {"zoneId":"z1","zoneName":"one.example","bind":"not a zone file\n  indented\nsecond","records":2})"},
      {"z1", R"({"status":404,"body":"  Not Found \n","headers":{"Content-Type":"text/html"}})",
       "err one.example: cloudflare error [HTTP 404]: Not Found"},
      {"z1", R"({"status":500,"body":")" + long_page + R"(","headers":{"Content-Type":"text/html"}})",
       "err one.example: cloudflare error [HTTP 500]: <html>" + std::string(192, 'x')},
      {"z1", R"({"status":403,"body":{"success":false,"errors":[{"code":10000,"message":"Authentication error"}]}})",
       "err one.example: insufficient token scope (needs the relevant Edit permission) [10000]: Authentication error"},
      {"z1", R"({"status":400,"body":{"success":true}})", "err one.example: cloudflare error [HTTP 400]: {\"success\": true}"},
      {"z2", R"({"status":404,"body":"gone","headers":{"Content-Type":"text/plain"}})",
       "err z2: cloudflare error [HTTP 404]: gone"},
  };
  for (const auto& c : cases) {
    route("GET", api("/zones/" + c.zone + "/dns_records/export"), "[" + c.answer + "]");
    EXPECT_EQ(call("export_dns", R"({"zoneId":")" + c.zone + "\"}"), c.expect) << c.answer;
  }
}

TEST_F(CloudflareTest, ImportSendsTheFormAndCountsTheReply) {
  add_token();
  setup("{\"zones\":[" + zone_object("z1", "one.example") + "]}");
  const std::string bind =
      "$ORIGIN one.example.\n; comment\nwww.one.example. 300 IN A 192.0.2.1\n"
      "one.example. 300 IN HINFO \"cpu\" \"os\"\nmail.one.example. 1 IN A 192.0.2.2\n  ";
  json::Value args = json::Value::object();
  args.set("zoneId", "z1");
  args.set("bind", bind);
  args.set("proxied", true);
  EXPECT_EQ(call("import_dns", json::write(args)),
            R"(ok {"zoneId":"z1","added":2,"failed":1,"errors":["unsupported record type HINFO"]})");
  auto sent = requests().front();
  EXPECT_EQ(sent.find("method")->as_string(), "POST");
  EXPECT_EQ(sent.find("path")->as_string(), "/client/v4/zones/z1/dns_records/import");
  auto ctype = morvane::testing::header_of(sent, "Content-Type");
  ASSERT_TRUE(ctype);
  ASSERT_TRUE(ctype->starts_with("multipart/form-data; boundary=mv")) << *ctype;
  const std::string boundary = ctype->substr(30);
  EXPECT_EQ(boundary.size(), 34u);
  EXPECT_EQ(sent.find("body")->as_string(), dns_import_form(boundary, bind, true));
  EXPECT_EQ(morvane::testing::header_of(sent, "Authorization"), "Bearer cf-test-token");
  auto event = event_titled("DNS records imported");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->severity, "warn");
  EXPECT_EQ(event->body, "2 added, 1 failed");
  EXPECT_EQ(json::to_text(event->meta), R"({"zoneId":"z1","added":2,"failed":1,"proxied":true})");

  // Every import has a boundary of its own; a clean import logs "info".
  route("POST", api("/zones/z1/dns_records/import"),
        R"([{"body":{"success":true,"result":{"recs_added":4},"messages":["done"]}}])");
  args.set("proxied", false);
  EXPECT_EQ(call("import_dns", json::write(args)), R"(ok {"zoneId":"z1","added":4,"failed":0,"errors":["done"]})");
  EXPECT_NE(morvane::testing::header_of(requests().back(), "Content-Type"), ctype);
  auto events = events_titled("DNS records imported", 2);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events)
    if (e.body == "4 added, 0 failed") {
      EXPECT_EQ(e.severity, "info");
    }

  forget_requests();
  EXPECT_EQ(call("import_dns", R"({"zoneId":"z1","bind":" \n\t\r\n ","proxied":true})"),
            "err nothing to import — the BIND file is empty");
  EXPECT_TRUE(new_request_lines().empty());

  struct C {
    std::string answer, expect;
  } failures[] = {
      {R"({"status":400,"body":{"success":false,"errors":[{"code":81067,"message":"bad file"}]}})",
       "err one.example: cloudflare error [81067]: bad file"},
      {R"({"status":200,"body":"<html>","headers":{"Content-Type":"text/html"}})",
       "err one.example: error decoding response body"},
  };
  for (const auto& f : failures) {
    route("POST", api("/zones/z1/dns_records/import"), "[" + f.answer + "]");
    EXPECT_EQ(call("import_dns", json::write(args)), f.expect);
  }
  EXPECT_EQ(count_titled("DNS records imported", 2), 2u);
}

class RecordTransfer : public CloudflareTest {
 protected:
  void SetUp() override {
    CloudflareTest::SetUp();
    add_token();
    setup("{\"zones\":[" + zone_object("src", "src.example") + "," + zone_object("dst", "dst.example") + "," +
          zone_object("dst2", "other.example") + R"(],"records":{"src":[)"
          R"({"id":"apex","zone_name":"src.example","type":"A","name":"src.example","content":"192.0.2.1","ttl":300,"proxied":true},)"
          R"({"id":"shop","zone_name":"src.example","type":"CNAME","name":"shop.src.example","content":"src.example","ttl":1},)"
          R"({"id":"txt","type":"TXT","name":"src.example","content":"v=spf1 include:src.example"},)"
          R"({"id":"mx","zone_name":"src.example","type":"MX","name":"src.example","content":"mail.src.example","priority":5},)"
          R"({"id":"bare","name":"bare.src.example"}]}})");
    ok(call("list_records", R"({"zoneId":"src"})"));
    forget_requests();
  }
  std::string transfer(const std::string& record, const std::string& targets, const std::string& mode) {
    return call("transfer_record",
                R"({"recordId":")" + record + R"(","targetZoneIds":)" + targets + R"(,"mode":")" + mode + "\"}");
  }
  std::vector<std::string> created_bodies() {
    std::vector<std::string> out;
    for (const auto& r : requests())
      if (r.find("method")->as_string() == "POST") out.push_back(r.find("body")->as_string());
    return out;
  }
};

TEST_F(RecordTransfer, CopiesRebaseNamesAndNameContent) {
  EXPECT_EQ(transfer("apex", R"(["dst"])", "copy"),
            R"(ok [{"zoneId":"dst","zoneName":"dst.example","ok":true,"message":"copied dst.example"}])");
  EXPECT_EQ(transfer("shop", R"(["dst","dst2"])", "copy"),
            R"(ok [{"zoneId":"dst","zoneName":"dst.example","ok":true,"message":"copied shop.dst.example"},)"
            R"({"zoneId":"dst2","zoneName":"other.example","ok":true,"message":"copied shop.other.example"}])");
  // The TXT record has no zone_name: the looked-up name serves.
  EXPECT_EQ(transfer("txt", R"(["dst"])", "copy"),
            R"(ok [{"zoneId":"dst","zoneName":"dst.example","ok":true,"message":"copied dst.example"}])");
  ok(transfer("mx", R"(["dst"])", "Cut"));
  ok(transfer("bare", R"(["dst"])", "copy"));
  EXPECT_EQ(created_bodies(),
            (std::vector<std::string>{
                R"({"content":"192.0.2.1","name":"dst.example","proxied":true,"ttl":300,"type":"A"})",
                R"({"content":"dst.example","name":"shop.dst.example","proxied":false,"ttl":1,"type":"CNAME"})",
                R"({"content":"other.example","name":"shop.other.example","proxied":false,"ttl":1,"type":"CNAME"})",
                R"({"content":"v=spf1 include:src.example","name":"dst.example","ttl":1,"type":"TXT"})",
                R"({"content":"mail.dst.example","name":"dst.example","priority":5,"ttl":1,"type":"MX"})",
                R"({"content":"","name":"bare.dst.example","proxied":false,"ttl":1,"type":"A"})"}));
  // "Cut" is not "cut": nothing was deleted.
  for (const auto& line : new_request_lines()) EXPECT_FALSE(line.starts_with("DELETE")) << line;
  EXPECT_EQ(cloudflare::state_of(*app).record_zones.lock()->count("mx"), 1u);
  auto event = event_titled("DNS record transferred");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->category, "cloudflare");
  EXPECT_EQ(events_titled("DNS record transferred", 5).size(), 5u);
}

TEST_F(RecordTransfer, AMoveDeletesTheSourceOnlyWhenEveryCopyExists) {
  // The second target refuses: nothing is deleted.
  route("POST", api("/zones/dst2/dns_records"),
        R"([{"body":{"success":false,"errors":[{"code":81053,"message":"An A, AAAA, or CNAME record with that host already exists."}]}}])");
  EXPECT_EQ(transfer("apex", R"(["dst","dst2"])", "cut"),
            R"(ok [{"zoneId":"dst","zoneName":"dst.example","ok":true,"message":"moved dst.example"},)"
            R"({"zoneId":"dst2","zoneName":"other.example","ok":false,"message":"cloudflare error [81053]: An A, AAAA, or CNAME record with that host already exists."}])");
  for (const auto& line : new_request_lines()) EXPECT_FALSE(line.starts_with("DELETE")) << line;
  EXPECT_EQ(cloudflare::state_of(*app).record_zones.lock()->count("apex"), 1u);
  auto event = event_titled("DNS record transferred");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->severity, "warn");
  EXPECT_EQ(event->body, "cut: 1/2 target zone(s) succeeded");
  EXPECT_EQ(json::to_text(event->meta), R"({"recordId":"apex","mode":"cut"})");

  // Every copy made: the source goes, and its entry with it.
  forget_requests();
  EXPECT_EQ(transfer("shop", R"(["dst"])", "cut"),
            R"(ok [{"zoneId":"dst","zoneName":"dst.example","ok":true,"message":"moved shop.dst.example"}])");
  EXPECT_EQ(new_request_lines(), (std::vector<std::string>{"GET /client/v4/zones/src/dns_records/shop",
                                                           "GET /client/v4/zones/src", "GET /client/v4/zones/dst",
                                                           "POST /client/v4/zones/dst/dns_records",
                                                           "DELETE /client/v4/zones/src/dns_records/shop"}));
  EXPECT_EQ(cloudflare::state_of(*app).record_zones.lock()->count("shop"), 0u);
  EXPECT_EQ(transfer("shop", R"(["dst"])", "cut"), "err record's zone unknown — open its zone first");

  // A failed delete is one more row; the entry stays.
  route("DELETE", api("/zones/src/dns_records/txt"),
        R"([{"body":{"success":false,"errors":[{"code":1,"message":"locked"}]}}])");
  EXPECT_EQ(transfer("txt", R"(["dst"])", "cut"),
            R"(ok [{"zoneId":"dst","zoneName":"dst.example","ok":true,"message":"moved dst.example"},)"
            R"({"zoneId":"src","zoneName":"src.example","ok":false,"message":"source delete failed: cloudflare error [1]: locked"}])");
  EXPECT_EQ(cloudflare::state_of(*app).record_zones.lock()->count("txt"), 1u);
  bool found = false;
  for (const auto& e : events_titled("DNS record transferred", 3))
    if (e.body == "cut: 1/2 target zone(s) succeeded" && e.meta && e.meta->at("recordId") == json::Value("txt"))
      found = e.severity == "warn";
  EXPECT_TRUE(found);
}

TEST_F(RecordTransfer, TargetsThatCannotBeResolvedAndNoTargets) {
  EXPECT_EQ(transfer("apex", R"(["ghost","dst"])", "copy"),
            R"(ok [{"zoneId":"ghost","zoneName":"ghost","ok":false,"message":"resolve zone failed: cloudflare error [7003]: )"
            R"(Could not route to /zones/ghost, perhaps your object identifier is invalid?"},)"
            R"({"zoneId":"dst","zoneName":"dst.example","ok":true,"message":"copied dst.example"}])");
  EXPECT_EQ(created_bodies().size(), 1u);

  forget_requests();
  EXPECT_EQ(transfer("apex", "[]", "cut"), "ok []");
  EXPECT_EQ(new_request_lines(),
            (std::vector<std::string>{"GET /client/v4/zones/src/dns_records/apex", "GET /client/v4/zones/src"}));
  EXPECT_EQ(cloudflare::state_of(*app).record_zones.lock()->count("apex"), 1u);
  bool found = false;
  for (const auto& e : events_titled("DNS record transferred", 2))
    if (e.body == "cut: 0/0 target zone(s) succeeded") found = e.severity == "info";
  EXPECT_TRUE(found);

  // The source read failing ends it before any change, without an event.
  route("GET", api("/zones/src/dns_records/apex"),
        R"([{"body":{"success":false,"errors":[{"code":81044,"message":"Record does not exist."}]}}])");
  EXPECT_EQ(transfer("apex", R"(["dst"])", "copy"), "err cloudflare error [81044]: Record does not exist.");
  EXPECT_EQ(count_titled("DNS record transferred", 2), 2u);
}

}  // namespace
}  // namespace morvane::cloudflare

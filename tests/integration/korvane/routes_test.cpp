// The tile service end to end: HTTP against vekt-server with real PostGIS and Redis. Hand-made
// fixture rows (ids below 1000) sit in one zoom-14 tile far from the generated data, so their tiles
// are exact; the generated `small` data serves the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/command.hpp"
#include "support/env.hpp"
#include "support/free_port.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/sync_pg.hpp"
#include "support/sync_redis.hpp"

using vekt::testing::HttpResponse;
using vekt::testing::ServerProcess;
using vekt::testing::SyncPg;
using vekt::testing::SyncRedis;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Half the side of the square Web Mercator (SRID 3857) world in metres: x runs from -HALF at the
// west edge to HALF at the east, and y from HALF at the north edge to -HALF at the south.
constexpr double HALF = 20037508.342789244;

// An XYZ tile address as the tile route takes it; for example Tile{8, 1, 2}.path("plots") gives
// "/gis/plots/8/1/2.pbf", a layout that MatchingAndRefusals edits by character position.
struct Tile {
  int z;
  long long x, y;
  std::string path(const std::string& layer) const {
    return "/gis/" + layer + "/" + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".pbf";
  }
};

// The tile side s is the world width divided by 2^z; x counts whole tiles from the west edge and y
// from the north edge, so y grows southwards. For z = 1, s = HALF, and the point (10, -10) gives x
// = floor((10 + HALF) / HALF) = 1 and y = floor((HALF + 10) / HALF) = 1, the south-east quarter.
Tile tile_of(double mx, double my, int z) {
  double s = 2 * HALF / std::pow(2.0, z);
  return {z, static_cast<long long>(std::floor((mx + HALF) / s)), static_cast<long long>(std::floor((HALF - my) / s))};
}

// The middle of the fixture tile at zoom 14 (south of the equator, far from the generated cadastre).
struct Fixture {
  double cx, cy;
  Tile z14, z10, z11;
};

// Takes the zoom-14 tile that holds a fixed point south of the equator and returns that tile's
// exact centre, so fixture geometry placed within 200 m of it stays in one tile: a zoom-14 tile is
// 2 * HALF / 16384, about 2446 m wide, leaving about 1223 m on each side of the centre. z10 and
// z11 are the tiles that contain the same centre at those zooms.
Fixture fixture_place() {
  Tile t = tile_of(3339584.7, -2273030.9, 14);
  double s = 2 * HALF / std::pow(2.0, 14);
  // West edge plus half a tile; cy counts down from the north edge in the same way that tile_of
  // counts y.
  double cx = -HALF + (static_cast<double>(t.x) + 0.5) * s;
  double cy = HALF - (static_cast<double>(t.y) + 0.5) * s;
  return {cx, cy, t, tile_of(cx, cy, 10), tile_of(cx, cy, 11)};
}

// The variable's value, or an empty string when it is unset; the function does not skip anything
// itself.
std::string env_or_skip(const char* name) {
  auto v = vekt::testing::env(name);
  return v ? *v : std::string();
}

// Writes the tile bytes to a scratch directory, runs the repository's Node script on the file and
// returns only its standard output. Callers parse that text as JSON keyed by layer name, with each
// layer holding extent, length and features. dir stays alive until the command has finished,
// because the file is read from inside it.
std::string decode_tile(const std::string& bytes) {
  const vekt::testing::ScratchDir dir("korvane-tile");
  dir.write("tile.pbf", bytes);
  const std::string script = std::string(VEKT_SOURCE_DIR) + "/tests/js/decode.mjs";
  return vekt::testing::run_command("node " + script + " " + dir.path() + "/tile.pbf", vekt::testing::Capture::OutOnly)
      .output;
}

// Counts lines that contain needle anywhere, not lines equal to it, so a message prefix counts
// every line that carries the message; empty text gives 0.
int count_lines(const std::string& text, const std::string& needle) {
  int n = 0;
  std::istringstream s(text);
  std::string line;
  while (std::getline(s, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// The server's log once `needle` appears on `count` lines (or after 5 s): lines written after the
// answer (background steps) may land a little later than the answer itself.
std::string log_once(const ServerProcess& server, const std::string& needle, int count = 1) {
  // Polls stderr up to 100 times at 50 ms intervals, about 5 s in all. If the count is not
  // reached, the last log read is returned anyway and the caller's own expectations then fail on
  // it.
  std::string log = server.stderr_text();
  for (int i = 0; i < 100 && count_lines(log, needle) < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = server.stderr_text();
  }
  return log;
}

// Returns the string under "detail" in a JSON body. A body that is not JSON, has no detail, or has
// a detail that is not a string (such as a 422 list) yields a marker carrying the raw body, so a
// failing comparison shows what came back.
std::string detail(const HttpResponse& r) {
  try {
    return json::parse(r.body).at("detail").get<std::string>();
  } catch (...) {
    return "<no detail: " + r.body + ">";
  }
}

// The table and catalogue columns of the layers whose tiles the tests decode. Each tile feature
// carries these columns (a NULL one is left out) and the id once more as feature_id.
struct LayerColumns {
  // The table name is already quoted for SQL and is pasted into the query of expect_rows as it
  // stands.
  std::string table;
  // Column names in their exact case; expect_rows double-quotes each one and looks up the tile
  // properties under the same names.
  std::vector<std::string> columns;
};
// Only these three layer names can be passed to expect_rows; any other name makes at() throw.
const std::map<std::string, LayerColumns> TILE_COLUMNS = {
    {"plots",
     {R"("GIS"."PLOT")", {"ID", "PLOT_NO", "STATUS", "AREA_SYSTEM", "GENERAL_LU", "CADZONE", "DETAIL_LU", "file_no"}}},
    {"beacons", {R"("GIS"."BEACON")", {"ID", "BEACON_NO", "STATUS", "REMARK"}}},
    {"roads", {R"("GIS"."ROAD")", {"ID", "ROAD_NAME", "ROAD_TYPE"}}},
};

// A single vekt-server, database connection and Redis connection are shared by all tests through
// static members, while each test object receives its own client address from next_client.
class Routes : public ::testing::Test {
 protected:
  // When the database URL or the Redis settings are missing, this returns at once and leaves
  // server_ null, so SetUp skips every test.
  static void SetUpTestSuite() {
    auto url = vekt::testing::shared_database_url();
    auto redis = vekt::testing::shared_redis();
    if (!url || !redis) return;
    place_ = fixture_place();
    pg_ = std::make_unique<SyncPg>(*url);
    const double x = place_.cx, y = place_.cy;
    // Builds the PostGIS text for an SRID 3857 rectangle with three decimals, which is pasted into
    // the INSERT statements below.
    auto box = [](double x0, double y0, double x1, double y1) {
      char b[256];
      std::snprintf(b, sizeof b, "ST_MakeEnvelope(%.3f, %.3f, %.3f, %.3f, 3857)", x0, y0, x1, y1);
      return std::string(b);
    };
    auto pt = [](double px, double py) {
      char b[128];
      std::snprintf(b, sizeof b, "ST_SetSRID(ST_MakePoint(%.3f, %.3f), 3857)", px, py);
      return std::string(b);
    };
    // Rows with ids 1 to 9 left by an interrupted earlier run are removed first, so the inserts
    // below start from the same rows each time.
    pg_->exec(R"(DELETE FROM "GIS"."PLOT" WHERE "ID" BETWEEN 1 AND 9)");
    pg_->exec(R"(DELETE FROM "GIS"."BEACON" WHERE "ID" BETWEEN 1 AND 9)");
    pg_->exec(R"(DELETE FROM "GIS"."ROAD" WHERE "ID" BETWEEN 1 AND 9)");
    // Three parcels of different sizes; the largest comes first in the tile.
    pg_->exec(R"(INSERT INTO "GIS"."PLOT" ("ID","PLOT_NO","STATUS","AREA_SYSTEM","GENERAL_LU","CADZONE","DETAIL_LU","file_no","GEOMETRY") VALUES )"
              "(1,'FX/001','Allocated',1600.00,'Residential','FX01','Low Density Residential','FIX/0001'," +
              box(x - 100, y - 100, x - 60, y - 60) + "),"
              "(2,'FX/002','Vacant',3600.00,'Commercial','FX01','Retail','FIX/0002'," + box(x, y, x + 60, y + 60) + "),"
              "(3,'FX/003','Developed',400.00,'Residential','FX01','Medium Density Residential','FIX/0003'," +
              box(x + 100, y - 100, x + 120, y - 80) + ")");
    // Beacon 1 sits on the tile centre and beacon 2 on the north-east corner of plot 2; NORTHING
    // and EASTING repeat each point's coordinates as std::to_string writes them, with six
    // decimals.
    pg_->exec(R"(INSERT INTO "GIS"."BEACON" ("ID","BEACON_NO","STATUS","REMARK","NORTHING","EASTING","GEOMETRY") VALUES )"
              "(1,'FXB1','Found','fixture'," + std::to_string(y) + "," + std::to_string(x) + "," + pt(x, y) + "),"
              "(2,'FXB2','Found','fixture'," + std::to_string(y + 60) + "," + std::to_string(x + 60) + "," +
              pt(x + 60, y + 60) + ")");
    pg_->exec(R"(INSERT INTO "GIS"."ROAD" ("ID","ROAD_NAME","ROAD_TYPE","GEOMETRY") VALUES (1,'Fixture Road','Local',)"
              "ST_SetSRID(ST_MakeLine(" + pt(x - 200, y - 150) + "," + pt(x + 200, y - 150) + "), 3857))");
    // Refreshes the planner statistics after the inserts; the centroid route reads its extent
    // estimate from those statistics, as CentroidWithoutAnEstimateIsNotFound and
    // CentroidHeldUpPastItsLimit show.
    pg_->exec(R"(ANALYZE "GIS"."PLOT")");
    pg_->exec(R"(ANALYZE "GIS"."BEACON")");
    pg_->exec(R"(ANALYZE "GIS"."ROAD")");
    redis_ = std::make_unique<SyncRedis>(*redis);
    // Cleared before the server starts, so no tile or rate counter left in Redis by an earlier run
    // can answer for the new rows.
    clear_redis();
    // The server is started last, once the fixture rows exist and Redis is empty.
    server_ = std::make_unique<ServerProcess>();
  }
  // The server is stopped before the fixture rows are deleted; pg_ is null when set-up returned
  // early, hence the check.
  static void TearDownTestSuite() {
    server_.reset();
    if (pg_) {
      pg_->exec(R"(DELETE FROM "GIS"."PLOT" WHERE "ID" BETWEEN 1 AND 9)");
      pg_->exec(R"(DELETE FROM "GIS"."BEACON" WHERE "ID" BETWEEN 1 AND 9)");
      pg_->exec(R"(DELETE FROM "GIS"."ROAD" WHERE "ID" BETWEEN 1 AND 9)");
    }
    pg_.reset();
    redis_.reset();
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "DATABASE_URL, REDIS_HOST or REDIS_PORT is not set";
  }
  // Every feature of the decoded layer holds its row's catalogue columns, as the database has them.
  static void expect_rows(const json& decoded, const std::string& layer) {
    const LayerColumns& entry = TILE_COLUMNS.at(layer);
    const json& features = decoded.at(layer).at("features");
    // An ASSERT here returns only from this static helper, and the calling test then carries on.
    ASSERT_FALSE(features.empty()) << layer;
    std::string ids, columns;
    for (const auto& f : features) {
      if (!ids.empty()) ids += ",";
      ids += f["properties"]["ID"].dump();
    }
    // Produces "ID", "PLOT_NO" and so on, each double-quoted so that PostgreSQL keeps the name's
    // case.
    for (const auto& c : entry.columns) columns += (columns.empty() ? "\"" : ", \"") + c + "\"";
    // Each row as {column: its text or null}, keyed by id.
    json rows = json::parse(pg_->exec("SELECT json_object_agg(t.\"ID\", (SELECT json_object_agg(key, value) FROM "
                                      "json_each_text(row_to_json(t)))) FROM (SELECT " + columns + " FROM " +
                                      entry.table + " WHERE \"ID\" IN (" + ids + ")) t")
                                .at(0)
                                .value_or("{}"));
    // For each feature, feature_id must equal ID and a NULL column must be absent. A text property
    // must equal the database text exactly, and any other property must match that text read as
    // JSON: AREA_SYSTEM stored as 3600.00 parses to 3600.0, so the tile's number must also dump as
    // "3600.0".
    for (const auto& f : features) {
      const json& p = f["properties"];
      SCOPED_TRACE(layer + " feature " + p.dump());
      ASSERT_TRUE(rows.contains(p["ID"].dump()));
      const json& row = rows[p["ID"].dump()];
      EXPECT_EQ(p["feature_id"], p["ID"]);
      size_t present = 1;  // feature_id
      for (const auto& c : entry.columns) {
        if (row[c].is_null()) {
          EXPECT_FALSE(p.contains(c)) << c;
          continue;
        }
        ++present;
        ASSERT_TRUE(p.contains(c)) << c;
        const std::string want = row[c].get<std::string>();
        if (p[c].is_string()) {
          EXPECT_EQ(p[c].get<std::string>(), want) << c;
        } else {
          EXPECT_EQ(p[c].dump(), json::parse(want).dump()) << c;  // a number, as the database writes it
        }
      }
      // present counts feature_id plus the columns that are not NULL, so any further property in
      // the tile fails this check.
      EXPECT_EQ(p.size(), present) << "only the catalogue columns and feature_id";
    }
  }
  // Removes only the cache namespace and the rate counters; other keys in the same Redis stay,
  // which InvalidationDeletesExactlyItsFamily relies on.
  static void clear_redis() {
    redis_->del_matching("mvt_v8:*");
    redis_->del_matching("rate_limit:*");
  }
  // Each test speaks from its own client address (the server trusts X-Forwarded-For from loopback),
  // so the rate limits of one test never touch another.
  HttpResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Tests that need another address assign client_ rather than passing the header themselves.
    headers.emplace_back("X-Forwarded-For", client_);
    return vekt::testing::http(server_->port(), "GET", target, headers);
  }
  // No forwarded address is added: the request reaches the server as a local caller, which the
  // invalidation tests rely on, so a remote address must be passed in headers.
  HttpResponse post(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return vekt::testing::http(server_->port(), "POST", target, headers);
  }
  // The third part of the address is n / 250 and the last part is n % 250 + 1, which keeps the
  // last part between 1 and 250; n = 251 gives third part 1 and last part 2. The counter is
  // static, so addresses stay distinct across the run, including those taken by
  // RateLimitsFromTheSettings.
  static std::string next_client() {
    int n = next_client_++;
    return "10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
  }
  // gtest makes a new fixture object for each test, so each test starts with a new address.
  std::string client_ = next_client();

  // Shared state filled once by SetUpTestSuite; inline static members need no separate definition.
  static inline Fixture place_;
  static inline std::unique_ptr<SyncPg> pg_;
  static inline std::unique_ptr<SyncRedis> redis_;
  static inline std::unique_ptr<ServerProcess> server_;
  static inline int next_client_ = 0;
};

}  // namespace

// The Redis banner must be the very start of stdout, because rfind with position 0 only finds a
// match that begins there. The layer list is read through ordered_json, so the key order of the
// answer is part of the check.
TEST_F(Routes, StartUpLinesAndLayerList) {
  EXPECT_EQ(server_->stdout_text().rfind("\xE2\x9C\x93 Binary Redis cache initialized (no UTF-8 decoding)\n"
                                         "  - Namespace: mvt_v8\n"
                                         "  - Redis: " + env_or_skip("REDIS_HOST") + ":" + env_or_skip("REDIS_PORT") +
                                             "/0\n"
                                             "  - decode_responses: False (handles binary data)\n",
                                         0),
            0u)
      << server_->stdout_text();
  auto r = get("/gis/layers/");
  ASSERT_EQ(r.status, 200);
  ojson body = ojson::parse(r.body);
  EXPECT_EQ(body["status_code"], 200);
  const ojson& data = body["data"];
  std::vector<std::string> keys;
  for (auto& [k, v] : data["layers"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"plots", "beacons", "cadzones", "districts", "lgas", "roads"}));
  EXPECT_EQ(data["total_layers"], 6);
  EXPECT_EQ(data["layers"]["plots"]["table"], "\"GIS\".\"PLOT\"");
  EXPECT_EQ(data["layers"]["plots"]["endpoints"].dump(),
            R"({"xyz":"/gis/plots/{z}/{x}/{y}.pbf","bbox":"/gis/plots/bbox/","info":"/gis/plots/","zoom_info":"/gis/plots/zoom-info/"})");
  EXPECT_EQ(data["usage_guide"].dump(),
            R"({"world_zoom_1_4":"Use 'lgas' layer","country_zoom_5_7":"Use 'districts' or 'lgas' layer","regional_zoom_6_10":"Use 'cadzones' layer","local_zoom_8_14":"Use 'plots' layer","detail_zoom_12_20":"Use 'beacons' layer"})");
}

// run_server_to_exit runs the server with the setting overridden until it exits. A non-numeric
// port and an empty one must each stop it with a nonzero code, print nothing on stdout and write
// an error that names REDIS_PORT.
TEST_F(Routes, BadRedisSettingStopsTheServerBeforeAnyLine) {
  for (const char* bad : {"abc", ""}) {
    auto o = vekt::testing::run_server_to_exit({{"REDIS_PORT", bad}});
    EXPECT_NE(o.exit_code, 0) << bad;
    EXPECT_NE(o.exit_code, -1) << bad;
    EXPECT_EQ(o.out, "") << bad;
    EXPECT_NE(o.err.find("REDIS_PORT"), std::string::npos) << o.err;
  }
}

// Only /gis/ paths are compared, in the order the document lists them, each with its operation's
// description and tag; the query parameters of the bbox route must also appear in their declared
// order.
TEST_F(Routes, PublishedDescriptions) {
  auto r = get("/openapi.json");
  ASSERT_EQ(r.status, 200);
  ojson api = ojson::parse(r.body);
  struct Op {
    std::string path, method, description;
  };
  const std::vector<Op> ops = {
      {"/gis/{layer_name}/{z}/{x}/{y}.pbf", "get", "Serve vector tiles with proper zoom-out support."},
      {"/gis/{layer_name}/zoom-info/", "get", "Get zoom level information for a layer."},
      {"/gis/{layer_name}/bbox/", "get", "Serve vector tiles for custom bounding box."},
      {"/gis/layers/", "get", "Get list of available layers and their configurations."},
      {"/gis/cache/invalidate/{layer_name}", "post",
       "Manually invalidate cache for a specific layer.\nUseful after bulk data updates or for testing."},
      {"/gis/health/", "get", "Health check endpoint for monitoring."},
      {"/gis/{layer_name}/", "get", "Get layer centroid and suggested tile coordinates."},
  };
  std::vector<std::string> paths;
  for (auto& [p, v] : api["paths"].items())
    if (p.rfind("/gis/", 0) == 0) paths.push_back(p);
  ASSERT_EQ(paths.size(), ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(paths[i], ops[i].path);
    const ojson& op = api["paths"][ops[i].path][ops[i].method];
    EXPECT_EQ(op["description"], ops[i].description) << ops[i].path;
    EXPECT_EQ(op["tags"].dump(), R"(["GIS Tiles"])") << ops[i].path;
  }
  std::vector<std::string> bbox_params;
  for (const auto& p : api["paths"]["/gis/{layer_name}/bbox/"]["get"]["parameters"]) bbox_params.push_back(p["name"]);
  EXPECT_EQ(bbox_params, (std::vector<std::string>{"layer_name", "minx", "miny", "maxx", "maxy", "srid", "max_features",
                                                   "simplify"}));
}

// Plots become available at zoom 8, and tolerance, feature limit and simplification name step with
// the zoom; lgas is sampled at three zooms where its simplification name differs.
TEST_F(Routes, ZoomInfo) {
  auto r = get("/gis/plots/zoom-info/");
  ASSERT_EQ(r.status, 200);
  ojson data = ojson::parse(r.body)["data"];
  EXPECT_EQ(data["layer"], "plots");
  EXPECT_EQ(data["min_zoom"], 8);
  const ojson& z = data["zoom_levels"];
  // All twenty zoom levels from 1 to 20 are listed, whether they are available or not.
  EXPECT_EQ(z.size(), 20u);
  EXPECT_EQ(z["1"].dump(), R"({"available":false})");
  EXPECT_EQ(z["7"].dump(), R"({"available":false})");
  EXPECT_EQ(z["8"].dump(), R"({"available":true,"tolerance":250,"feature_limit":5000,"simplification":"moderate"})");
  EXPECT_EQ(z["10"].dump(), R"({"available":true,"tolerance":100,"feature_limit":8000,"simplification":"light"})");
  EXPECT_EQ(z["16"].dump(), R"({"available":true,"tolerance":0,"feature_limit":20000,"simplification":"none"})");
  EXPECT_EQ(z["20"].dump(), R"({"available":true,"tolerance":0,"feature_limit":30000,"simplification":"none"})");
  EXPECT_EQ(data["recommendations"].dump(),
            R"({"world_view":"Use 'lgas' or 'districts' for zoom 1-6","regional_view":"Use 'cadzones' for zoom 4-10","detailed_view":"Use 'plots' for zoom 8+","precise_view":"Use 'beacons' for zoom 12+"})");
  ojson lgas = ojson::parse(get("/gis/lgas/zoom-info/").body)["data"]["zoom_levels"];
  EXPECT_EQ(lgas["4"]["simplification"], "heavy");
  EXPECT_EQ(lgas["5"]["simplification"], "moderate");
  EXPECT_EQ(lgas["9"]["simplification"], "light");
}

// With Redis up, the body is compared whole, including the order of the layers.
TEST_F(Routes, HealthWithRedisUp) {
  auto r = get("/gis/health/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"status":"healthy","cache_status":"healthy","available_layers":["plots","beacons","cadzones","districts","lgas","roads"],"zoom_support":"1-20 with layer-specific minimums"})");
}

// Layer names match case-sensitively, and words such as zoom-info or cache in the layer position
// are taken as layer names. z must lie from 1 to 20, and x and y from 0 to 2^z - 1, so x = 256 at
// z = 8 is out of range. A z too large for any integer still gets the 400 with its digits echoed
// back.
TEST_F(Routes, MatchingAndRefusals) {
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"GET", "/gis/zoom-info/", 404, "Layer 'zoom-info' not found"},
      {"GET", "/gis/cache/", 404, "Layer 'cache' not found"},
      {"GET", "/gis/PLOTS/", 404, "Layer 'PLOTS' not found"},
      {"GET", "/gis/Plots/zoom-info/", 404, "Layer 'Plots' not found"},
      {"GET", "/gis/nope/bbox/?minx=0&miny=0&maxx=0.1&maxy=0.1", 404, "Layer 'nope' not found"},
      {"GET", "/gis/plots/8/1/2", 404, "Not Found"},
      {"GET", "/gis/plots/0/0/0.pbf", 400, "Invalid tile coordinates: z=0, x=0, y=0"},
      {"GET", "/gis/plots/21/0/0.pbf", 400, "Invalid tile coordinates: z=21, x=0, y=0"},
      {"GET", "/gis/plots/8/256/0.pbf", 400, "Invalid tile coordinates: z=8, x=256, y=0"},
      {"GET", "/gis/plots/8/0/256.pbf", 400, "Invalid tile coordinates: z=8, x=0, y=256"},
      {"GET", "/gis/plots/8/-1/0.pbf", 400, "Invalid tile coordinates: z=8, x=-1, y=0"},
      {"GET", "/gis/beacons/25/0/0.pbf", 400, "Invalid tile coordinates: z=25, x=0, y=0"},
      {"GET", "/gis/plots/99999999999999999999/0/0.pbf", 400,
       "Invalid tile coordinates: z=99999999999999999999, x=0, y=0"},
      {"GET", "/gis/nope/0/0/0.pbf", 404, "Layer 'nope' not found"},
  };
  // Only GET carries the test's forwarded address; a POST goes out as a local caller.
  auto send = [&](const char* method, const std::string& target) {
    return std::string(method) == "GET" ? get(target) : post(target);
  };
  for (const auto& c : cases) {
    HttpResponse r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    EXPECT_EQ(detail(r), c.detail) << c.target;
  }

  // The framework's own answers, whole: a 405 names the route's method, a 307 keeps the query, a
  // 422 lists every parameter that failed (path before query, each in its declared order).
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_->port());
  // Builds one 422 entry exactly as the server writes it: loc as a two-item list, then msg, then
  // type.
  auto error = [](const std::string& in, const std::string& name, const std::string& msg, const std::string& type) {
    return R"({"loc":[")" + in + R"(",")" + name + R"("],"msg":")" + msg + R"(","type":")" + type + R"("})";
  };
  const std::string integer = "value is not a valid integer";
  struct Answer {
    const char* method;
    std::string target;
    int status;
    std::string header, value;  // "" = no header checked
    std::string body;
  };
  // In "/gis/plots/a/1/2.5.pbf", z = a and y = 2.5 fail while x = 1 passes, so the list has two
  // entries with z before y. In the bbox query, minx fails as a float, maxy is missing, srid
  // 4326.5 is not an integer and simplify=maybe is not a boolean, while max_features=9 passes.
  const std::vector<Answer> answers = {
      {"GET", "/gis/cache/invalidate/all", 405, "Allow", "POST", R"({"detail":"Method Not Allowed"})"},
      {"POST", "/gis/plots/1/0/0.pbf", 405, "Allow", "GET", R"({"detail":"Method Not Allowed"})"},
      {"GET", "/gis/layers", 307, "Location", origin + "/gis/layers/", ""},
      {"GET", "/gis/plots/bbox?minx=0&miny=0&maxx=.1&maxy=.1", 307, "Location",
       origin + "/gis/plots/bbox/?minx=0&miny=0&maxx=.1&maxy=.1", ""},
      {"GET", "/gis/plots/a/1/2.5.pbf", 422, "", "",
       R"({"detail":[)" + error("path", "z", integer, "type_error.integer") + "," +
           error("path", "y", integer, "type_error.integer") + "]}"},
      {"GET", "/gis/plots/bbox/?minx=west&miny=0&maxx=0.1&srid=4326.5&max_features=9&simplify=maybe", 422, "", "",
       R"({"detail":[)" + error("query", "minx", "value is not a valid float", "type_error.float") + "," +
           error("query", "maxy", "field required", "value_error.missing") + "," +
           error("query", "srid", integer, "type_error.integer") + "," +
           error("query", "simplify", "value could not be parsed to a boolean", "type_error.bool") + "]}"},
  };
  for (const auto& a : answers) {
    HttpResponse r = send(a.method, a.target);
    EXPECT_EQ(r.status, a.status) << a.method << " " << a.target;
    EXPECT_EQ(r.body, a.body) << a.target;
    if (!a.header.empty()) {
      EXPECT_EQ(r.header(a.header).value_or("<none>"), a.value) << a.target;
    }
  }
  // Character 11 of "/gis/plots/8/1/2.pbf" is the zoom digit, so the target becomes
  // "/gis/plots/08/1/2.pbf". The zero-padded zoom must be accepted, with either a tile or an empty
  // answer.
  auto leading_zero = get(Tile{8, 1, 2}.path("plots").replace(11, 1, "08"));
  EXPECT_TRUE(leading_zero.status == 200 || leading_zero.status == 204) << leading_zero.status;
}

// A request below a layer's minimum zoom gets a bare 204 with no body or content headers. beacons
// at zoom 5 logs two INFO lines, the second naming the layers usable at that zoom, while the other
// two requests log one line each.
TEST_F(Routes, ZoomedOutLayersAnswerEmpty) {
  struct Case {
    std::string target;
    int info_lines;
    std::string second;
  };
  const std::vector<Case> cases = {
      {"/gis/beacons/5/3/3.pbf", 2, "Try these layers at zoom 5: ['cadzones', 'districts', 'lgas', 'roads']"},
      {"/gis/lgas/1/0/0.pbf", 1, ""},
      {"/gis/plots/7/0/0.pbf", 1, ""},
  };
  for (const auto& c : cases) {
    // The new log is the text added after `before`, which works because stderr_text only grows;
    // the 100 ms pause lets lines written after the answer arrive.
    std::string before = server_->stderr_text();
    auto r = get(c.target);
    EXPECT_EQ(r.status, 204) << c.target;
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.header("Content-Type")) << c.target;
    EXPECT_FALSE(r.header("Content-Length")) << c.target;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string log = server_->stderr_text().substr(before.size());
    EXPECT_EQ(count_lines(log, "INFO:vekt.korvane:"), c.info_lines) << log;
    if (!c.second.empty()) {
      EXPECT_EQ(count_lines(log, "INFO:vekt.korvane:" + c.second), 1) << log;
    }
  }
  // This counts over the whole log of the shared server, so it holds only while no earlier test
  // asks for plots at zoom 7.
  std::string log = server_->stderr_text();
  EXPECT_EQ(count_lines(log, "INFO:vekt.korvane:Layer plots not available at zoom 7: Layer plots not available at zoom level 7"), 1);
}

// A miss is stored in Redis byte for byte and answered without Cache-Control or X-Cache, while the
// repeated request is a hit that carries both headers.
TEST_F(Routes, FreshTileThenCacheHit) {
  const Tile t = place_.z14;
  const std::string key = "mvt_v8:plots:14:" + std::to_string(t.x) + ":" + std::to_string(t.y);
  // The key is deleted first, so the request below is a miss whatever earlier tests left behind.
  redis_->cmd({"DEL", key});
  auto fresh = get(t.path("plots"));
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.header("Content-Type"), "application/vnd.mapbox-vector-tile");
  EXPECT_FALSE(fresh.header("Cache-Control"));
  EXPECT_FALSE(fresh.header("X-Cache"));
  EXPECT_EQ(redis_->cmd({"GET", key}), fresh.body);
  // Zoom 14 falls in the 1800 s band, and the TTL can only have ticked down from that by the time
  // it is read.
  long long ttl = redis_->integer({"TTL", key});
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 1800);

  // The tile must hold the plots layer alone, with extent 4096 and the three parcels as MVT
  // geometry type 3, meaning polygons.
  json decoded = json::parse(decode_tile(fresh.body));
  ASSERT_TRUE(decoded.contains("plots")) << decoded.dump();
  EXPECT_EQ(decoded.size(), 1u);
  const json& layer = decoded["plots"];
  EXPECT_EQ(layer["extent"], 4096);
  ASSERT_EQ(layer["length"], 3);
  std::vector<long long> ids;
  for (const auto& f : layer["features"]) {
    EXPECT_EQ(f["type"], 3);
    ids.push_back(f["properties"]["ID"].get<long long>());
  }
  EXPECT_EQ(ids, (std::vector<long long>{2, 1, 3}));  // largest area first
  EXPECT_EQ(layer["features"][0]["properties"]["PLOT_NO"], "FX/002");
  expect_rows(decoded, "plots");

  auto hit = get(t.path("plots"));
  ASSERT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body, fresh.body);
  EXPECT_EQ(hit.header("Cache-Control"), "public, max-age=1800");
  EXPECT_EQ(hit.header("X-Cache"), "HIT");
  // Header names are collected in the order they were received, and Cache-Control must come before
  // X-Cache.
  std::vector<std::string> names;
  for (const auto& [k, v] : hit.headers) names.push_back(k);
  auto cc = std::find(names.begin(), names.end(), "Cache-Control");
  auto xc = std::find(names.begin(), names.end(), "X-Cache");
  EXPECT_LT(cc - names.begin(), xc - names.begin());

  // The band's lifetime, not the key's remaining life: 7200 up to zoom 10, 1800 above.
  for (const auto& [tile, age] : std::vector<std::pair<Tile, std::string>>{{place_.z10, "7200"}, {place_.z11, "1800"}}) {
    // The first request may be a miss that fills the cache; only the second, a hit, carries
    // Cache-Control. The key's TTL must lie within 100 s below the band's age, so at zoom 10 it
    // must be from 7101 to 7200.
    auto first = get(tile.path("plots"));
    ASSERT_EQ(first.status, 200);
    auto second = get(tile.path("plots"));
    EXPECT_EQ(second.header("Cache-Control"), "public, max-age=" + age);
    long long tl = redis_->integer({"TTL", "mvt_v8:plots:" + std::to_string(tile.z) + ":" + std::to_string(tile.x) +
                                              ":" + std::to_string(tile.y)});
    EXPECT_GT(tl, std::stoll(age) - 100);
    EXPECT_LE(tl, std::stoll(age));
  }

  // The other layers of the fixture tile, decoded the same way.
  for (const auto& [layer_name, expected] : std::vector<std::pair<std::string, int>>{{"beacons", 2}, {"roads", 1}}) {
    auto r = get(t.path(layer_name));
    ASSERT_EQ(r.status, 200) << layer_name;
    json d = json::parse(decode_tile(r.body));
    EXPECT_EQ(d[layer_name]["length"], expected) << d.dump();
    expect_rows(d, layer_name);
  }
}

// Both identical requests reach the generator: each gets a bare 204, nothing is stored under the
// tile's key, and each logs its own "Empty tile generated" line, hence the count of 2.
TEST_F(Routes, EmptyTilesAreNeverCached) {
  const Tile t = tile_of(-11131949.0, 4865942.0, 14);  // open country, no rows
  const std::string key = "mvt_v8:plots:14:" + std::to_string(t.x) + ":" + std::to_string(t.y);
  std::string before = server_->stderr_text();
  for (int i = 0; i < 2; ++i) {
    auto r = get(t.path("plots"));
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.header("Content-Type"));
    EXPECT_FALSE(r.header("Content-Length"));
    EXPECT_FALSE(redis_->cmd({"GET", key}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string log = server_->stderr_text().substr(before.size());
  EXPECT_EQ(count_lines(log, "INFO:vekt.korvane:Empty tile generated for plots/14/" + std::to_string(t.x) + "/" +
                                 std::to_string(t.y) + " - bbox: {'minx': "),
            2)
      << log;
}

TEST_F(Routes, TileRateLimit) {
  const std::string rate_key = "rate_limit:gis:" + client_;
  // The first request opens the address's window. -1 is a counter without expiry; -2 only means
  // its window ended since the request.
  EXPECT_EQ(get("/gis/plots/7/0/0.pbf").status, 204);  // cheap: a zoomed-out 204
  // After the first request, the address's window appears as a key with at most 1000 ms left.
  long long window = redis_->integer({"PTTL", rate_key});
  EXPECT_NE(window, -1) << "the counter must always have its expiry";
  EXPECT_LE(window, 1000);
  // 39 requests already counted in a window that outlasts the test's own speed: the 40th is still
  // admitted, the 41st refused, and the count never renews the window.
  redis_->cmd({"SET", rate_key, "39", "PX", "60000"});
  EXPECT_EQ(get("/gis/plots/7/0/0.pbf").status, 204);
  // More than 1000 ms left shows that the 40th request raised the count without resetting the
  // expiry to one second.
  EXPECT_GT(redis_->integer({"PTTL", rate_key}), 1000);
  auto refused = get("/gis/plots/7/0/0.pbf");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"detail":"Too many map requests. Please slow down panning."})");
  // Once the window ends the address is admitted again.
  redis_->cmd({"PEXPIRE", rate_key, "1000"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(get("/gis/plots/7/0/0.pbf").status, 204);

  // A counter left without an expiry (by an older writer, a lost command) heals at the next request.
  const std::string stale = "rate_limit:gis:10.250.0.1";
  // A counter of 500 with no expiry: the request is refused, yet the key gains an expiry of at
  // most 1000 ms, after which the address is admitted again.
  redis_->cmd({"SET", stale, "500"});
  client_ = "10.250.0.1";
  EXPECT_EQ(get("/gis/plots/7/0/0.pbf").status, 429);
  long long pttl = redis_->integer({"PTTL", stale});
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(get("/gis/plots/7/0/0.pbf").status, 204);
}

// The bbox route counts under its own key prefix, rate_limit:gis:bbox:, and does so before looking
// up the layer, so an unknown layer still costs one count and then gets a 404.
TEST_F(Routes, BboxRateLimitIsSeparate) {
  const std::string bbox = "/gis/nope/bbox/?minx=0&miny=0&maxx=0.1&maxy=0.1";  // counted, then 404
  const std::string rate_key = "rate_limit:gis:bbox:" + client_;
  EXPECT_EQ(get(bbox).status, 404);
  EXPECT_NE(redis_->integer({"PTTL", rate_key}), -1);
  // 19 counted in a window that outlasts the test: the 20th is admitted, the 21st refused.
  redis_->cmd({"SET", rate_key, "19", "PX", "60000"});
  EXPECT_EQ(get(bbox).status, 404);
  auto refused = get(bbox);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"detail":"Too many bbox requests."})");
  // A tile request from the same address is not affected by the full bbox counter.
  EXPECT_NE(get("/gis/plots/7/0/0.pbf").status, 429);  // the tile counter is its own
  EXPECT_NE(redis_->integer({"PTTL", rate_key}), -1);
}

// What one address may ask for in a second: 40 tiles and 20 boxes, or what VEKT_TILE_RATE_LIMIT
// and VEKT_BBOX_RATE_LIMIT say, the limits in force on a start-up line. Each counter starts in a
// window that outlasts the test, so the count alone decides: `limit` requests are admitted, the next
// one refused with "Retry-After: 1".
TEST_F(Routes, RateLimitsFromTheSettings) {
  struct Case {
    std::map<std::string, std::string> env;
    int tiles, boxes;
  };
  const Case cases[] = {{{}, 40, 20}, {{{"VEKT_TILE_RATE_LIMIT", "150"}, {"VEKT_BBOX_RATE_LIMIT", "60"}}, 150, 60}};
  struct Limit {
    std::string target, key_prefix;
    int limit;
  };
  // Each case starts its own server with those settings and draws a new address; the shared
  // server_ is not used.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tiles) + " tiles, " + std::to_string(c.boxes) + " boxes");
    ServerProcess server(c.env);
    const std::string client = next_client();
    for (const Limit& l : {Limit{"/gis/plots/7/0/0.pbf", "rate_limit:gis:", c.tiles},
                           Limit{"/gis/nope/bbox/?minx=0&miny=0&maxx=0.1&maxy=0.1", "rate_limit:gis:bbox:", c.boxes}}) {
      SCOPED_TRACE(l.target);
      // Both counters of the new address are preset to 0 with a 60 s expiry, so no window boundary
      // falls inside the loop.
      redis_->cmd({"SET", l.key_prefix + client, "0", "PX", "60000"});
      int admitted = 0;
      HttpResponse last;
      // Sends up to limit + 1 requests and stops at the first 429, so with a limit of 40 the first
      // 40 must pass and the 41st must be the refusal.
      for (int i = 0; i <= l.limit; ++i) {
        last = vekt::testing::http(server.port(), "GET", l.target, {{"X-Forwarded-For", client}});
        if (last.status == 429) break;
        ++admitted;
      }
      EXPECT_EQ(admitted, l.limit);
      EXPECT_EQ(last.status, 429);
      EXPECT_EQ(last.header("Retry-After"), "1");
    }
    // The server must log the limits it has taken exactly once, at start-up.
    const std::string line = "INFO:vekt.korvane:Rate limits per client address: " + std::to_string(c.tiles) +
                             " tile requests and " + std::to_string(c.boxes) + " bounding-box requests a second";
    EXPECT_EQ(count_lines(server.stderr_text(), line), 1) << server.stderr_text();
  }
}

// Zero, negative, above 100000, non-numeric, fractional and empty values each end the server with
// exit code 2, nothing on stdout, and a message naming the variable and the value.
TEST_F(Routes, RateLimitsThatAreNotWholeNumbersFromOneTo100000StopTheServer) {
  for (const char* name : {"VEKT_TILE_RATE_LIMIT", "VEKT_BBOX_RATE_LIMIT"}) {
    for (const char* bad : {"0", "-1", "100001", "abc", "1.5", ""}) {
      SCOPED_TRACE(std::string(name) + "=" + bad);
      const auto o = vekt::testing::run_server_to_exit({{name, bad}});
      EXPECT_EQ(o.exit_code, 2) << o.err;
      EXPECT_EQ(o.out, "");
      EXPECT_NE(o.err.find(std::string("vekt-server: ") + name + ": invalid value '" + bad +
                           "' (expected an integer from 1 to 100000)"),
                std::string::npos)
          << o.err;
    }
  }
}

// Each case uses its own address, with last parts 1 to 14 taken from its index, so the bbox limit
// of 20 a second does not refuse any of them.
TEST_F(Routes, BboxChecks) {
  struct Case {
    std::string query;
    int status;
    std::string detail;
  };
  // The area is width times height in degrees: 1 by 1.0001 gives 1.0001, which is over the limit,
  // and 360 by 1 is far over, while exactly 1 by 1 passes further below.
  const std::string too_large = "Bounding box too large. Maximum area: 1.0 square degrees";
  const std::vector<Case> cases = {
      {"minx=0&miny=0&maxx=1&maxy=1&srid=4269", 400, "Only SRID 4326 (WGS84) and 3857 (Web Mercator) are supported"},
      {"minx=0&miny=0&maxx=1&maxy=1&srid=99999999999999999999", 400,
       "Only SRID 4326 (WGS84) and 3857 (Web Mercator) are supported"},
      {"minx=-181&miny=-91&maxx=0&maxy=0", 400, "Invalid longitude values"},
      {"minx=0&miny=-91&maxx=1&maxy=0", 400, "Invalid latitude values"},
      {"minx=nan&miny=0&maxx=1&maxy=1", 400, "Invalid longitude values"},
      {"minx=0&miny=0&maxx=1&maxy=1.0001", 400, too_large},
      {"minx=-180&miny=0&maxx=180&maxy=1", 400, too_large},
      // Web Mercator boxes: same size limit, finite coordinates on the map only.
      {"minx=-20037508&miny=-20037508&maxx=20037508&maxy=20037508&srid=3857", 400, too_large},
      {"minx=nan&miny=0&maxx=1000&maxy=1000&srid=3857", 400, "Invalid coordinate values"},
      {"minx=0&miny=0&maxx=inf&maxy=1000&srid=3857", 400, "Invalid coordinate values"},
      {"minx=0&miny=0&maxx=30000000&maxy=1000&srid=3857", 400, "Invalid coordinate values"},
      // Client mistakes that used to reach the database.
      {"minx=7.39&miny=8.99&maxx=7.41&maxy=9.01&max_features=-1", 400, "max_features must be non-negative"},
      {"minx=7.4&miny=8.99&maxx=7.4&maxy=9.01", 400, "Bounding box has zero width or height"},
      {"minx=823000&miny=1006000&maxx=825000&maxy=1006000&srid=3857", 400, "Bounding box has zero width or height"},
  };
  for (const auto& c : cases) {
    client_ = "10.2.0." + std::to_string(&c - cases.data() + 1);
    auto r = get("/gis/plots/bbox/?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    EXPECT_EQ(detail(r), c.detail) << c.query;
  }
  // The valid boxes use a fresh address. With max_features=0, the second box answers 204 even
  // though the same box yields a tile of plots in BboxTilesAndTheirCacheKeys.
  client_ = "10.2.1.1";
  EXPECT_EQ(get("/gis/plots/bbox/?minx=0&miny=0&maxx=1&maxy=1").status, 204);  // exactly 1.0 passes; open sea
  EXPECT_EQ(get("/gis/plots/bbox/?minx=7.39&miny=8.99&maxx=7.41&maxy=9.01&max_features=0").status, 204);
}

TEST_F(Routes, BboxTilesAndTheirCacheKeys) {
  for (const auto& k : redis_->keys("mvt_v8:bbox:*")) redis_->cmd({"DEL", k});
  const std::string q = "/gis/plots/bbox/?minx=7.39&miny=8.99&maxx=7.41&maxy=9.01";
  auto miss = get(q);
  ASSERT_EQ(miss.status, 200) << miss.body;
  // Unlike the z/x/y route, the bbox miss already carries Cache-Control and X-Cache: MISS.
  EXPECT_EQ(miss.header("Cache-Control"), "public, max-age=1800");
  EXPECT_EQ(miss.header("X-Cache"), "MISS");
  auto keys = redis_->keys("mvt_v8:bbox:plots:*");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], "mvt_v8:bbox:plots:822651:1004894:824877:1007148:5000:True");
  EXPECT_EQ(redis_->cmd({"GET", keys[0]}), miss.body);
  long long ttl = redis_->integer({"TTL", keys[0]});
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 1800);
  json d = json::parse(decode_tile(miss.body));
  ASSERT_TRUE(d.contains("plots"));
  EXPECT_GT(d["plots"]["length"].get<int>(), 0);
  expect_rows(d, "plots");

  auto hit = get(q);
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body, miss.body);
  EXPECT_EQ(hit.header("Cache-Control"), "public, max-age=1800");
  EXPECT_EQ(hit.header("X-Cache"), "HIT");

  // The same bounds in metres share the entry.
  auto metres = get("/gis/plots/bbox/?minx=822651.1&miny=1004894.1&maxx=824877.1&maxy=1007148.1&srid=3857");
  // The .1 fractions land on the same whole metres as the degree box, so the key and the bytes are
  // shared.
  EXPECT_EQ(metres.header("X-Cache"), "HIT");
  EXPECT_EQ(metres.body, miss.body);

  get(q + "&max_features=20000&simplify=no");
  EXPECT_EQ(redis_->keys("mvt_v8:bbox:plots:*:15000:False").size(), 1u);
}

// The centroid answer is computed once and kept under mvt_v8:centroid:plots for about four hours,
// with a TTL between 14000 and 14400 s; the key order of data is part of the check. The suggested
// tile is at zoom 16, and tile_url is built from its x and y.
TEST_F(Routes, Centroid) {
  redis_->cmd({"DEL", "mvt_v8:centroid:plots"});
  auto fresh = get("/gis/plots/");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  ojson body = ojson::parse(fresh.body);
  const ojson& data = body["data"];
  std::vector<std::string> keys;
  for (auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"layer", "centroid_wgs84", "extent_web_mercator", "suggested_tile",
                                            "suggested_tile_bbox", "tile_url", "layer_config"}));
  const ojson& t = data["suggested_tile"];
  EXPECT_EQ(t["z"], 16);
  EXPECT_EQ(data["tile_url"], "/gis/plots/16/" + t["x"].dump() + "/" + t["y"].dump() + ".pbf");
  EXPECT_EQ(data["layer_config"].dump(),
            R"({"min_zoom":8,"properties":["\"ID\"","\"PLOT_NO\"","\"STATUS\"","\"AREA_SYSTEM\"","\"GENERAL_LU\"","\"CADZONE\"","\"DETAIL_LU\"","\"file_no\""]})");
  auto cached = redis_->cmd({"GET", "mvt_v8:centroid:plots"});
  ASSERT_TRUE(cached);
  // The stored text starts with layer and then centroid_wgs84, written with ": " separators.
  EXPECT_NE(cached->find("{\"layer\": \"plots\", \"centroid_wgs84\": {\"latitude\": "), std::string::npos) << *cached;
  long long ttl = redis_->integer({"TTL", "mvt_v8:centroid:plots"});
  EXPECT_GT(ttl, 14000);
  EXPECT_LE(ttl, 14400);

  auto again = get("/gis/plots/");
  EXPECT_EQ(again.body, fresh.body);
  // A value that is not UTF-8 JSON text is answered afresh and replaced.
  const std::vector<std::string> unusable = {
      "\xff",
      "{\"layer\": \"\xff\"}",          // JSON syntax, but not UTF-8
      "\xEF\xBB\xBF" + *cached,         // a byte-order mark in front of the stored answer
      "{\"layer\": \"plots\"",           // cut short
  };
  // After each unusable value, the answer must equal the first one and the key must again hold the
  // first stored text.
  for (const auto& bad : unusable) {
    redis_->cmd({"SET", "mvt_v8:centroid:plots", bad, "EX", "100"});
    auto healed = get("/gis/plots/");
    EXPECT_EQ(healed.status, 200);
    EXPECT_EQ(healed.body, fresh.body);
    EXPECT_EQ(redis_->cmd({"GET", "mvt_v8:centroid:plots"}), cached) << bad;
  }
}

// Invalidating a layer removes only that layer's z/x/y tiles, three here, and leaves its bbox and
// centroid entries. "all" removes the four remaining mvt_v8: keys (the roads tile, the bbox entry,
// the centroid and health_check) but neither rate counter nor the key outside the namespace.
TEST_F(Routes, InvalidationDeletesExactlyItsFamily) {
  clear_redis();
  const std::vector<std::string> seeded = {
      "mvt_v8:plots:14:1:1",      "mvt_v8:plots:8:2:3",         "mvt_v8:plots:20:5:5",
      "mvt_v8:roads:4:1:1",       "mvt_v8:bbox:plots:1:2:3:4:5000:True", "mvt_v8:centroid:plots",
      "mvt_v8:health_check",      "rate_limit:gis:10.9.9.9",    "rate_limit:gis:bbox:10.9.9.9",
      "other:plots:1:1:1"};
  for (const auto& k : seeded) redis_->cmd({"SET", k, "v", "EX", "600"});

  auto r = post("/gis/cache/invalidate/plots");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"status_code":200,"message":"Cache for layer 'plots' invalidated successfully. 3 keys deleted.","data":{"layer":"plots","deleted_count":3}})");
  EXPECT_EQ(redis_->keys("mvt_v8:plots:*").size(), 0u);
  EXPECT_TRUE(redis_->cmd({"GET", "mvt_v8:bbox:plots:1:2:3:4:5000:True"}));
  EXPECT_TRUE(redis_->cmd({"GET", "mvt_v8:centroid:plots"}));

  // Layer names are case-sensitive here too: "ALL" is not a layer, and the 404 lists the valid
  // ones.
  auto bad = post("/gis/cache/invalidate/ALL");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(detail(bad),
            "Layer 'ALL' not found. Valid layers: ['plots', 'beacons', 'cadzones', 'districts', 'lgas', 'roads']");

  auto all = post("/gis/cache/invalidate/all");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body,
            R"({"status_code":200,"message":"All cache invalidated successfully. 4 keys deleted.","data":{"deleted_count":4}})");
  EXPECT_EQ(redis_->keys("mvt_v8:*").size(), 0u);
  EXPECT_EQ(redis_->keys("rate_limit:*").size(), 2u);
  EXPECT_TRUE(redis_->cmd({"GET", "other:plots:1:1:1"}));

  auto empty = post("/gis/cache/invalidate/all");
  EXPECT_EQ(empty.body,
            R"({"status_code":200,"message":"All cache invalidated successfully. 0 keys deleted.","data":{"deleted_count":0}})");
  // Waits for the last background line, the one from the empty call, before counting the earlier
  // two lines.
  std::string log = log_once(*server_, "INFO:vekt.korvane:Background task: Invalidated ALL cache entries: 0 keys");
  EXPECT_EQ(count_lines(log, "INFO:vekt.korvane:Background task: Invalidated 3 cache entries for layer 'plots'"), 1);
  EXPECT_EQ(count_lines(log, "INFO:vekt.korvane:Background task: Invalidated ALL cache entries: 4 keys deleted"), 1);
  // clear_redis leaves keys outside its two patterns, so this one is removed here.
  redis_->cmd({"DEL", "other:plots:1:1:1"});
}

TEST_F(Routes, InvalidationGuardAndOneAtATime) {
  // Without an admin token, only this machine may call it; a forwarded remote client may not.
  auto remote = post("/gis/cache/invalidate/all", {{"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(remote.status, 403);

  // A second invalidation while one is running is refused.
  redis_->cmd({"CLIENT", "PAUSE", "1500"});
  auto first = std::async(std::launch::async, [&] { return post("/gis/cache/invalidate/all"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second = post("/gis/cache/invalidate/plots");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"detail":"Cache invalidation already running"})");
  EXPECT_EQ(first.get().status, 200);

  // With a token set, only the Bearer scheme followed by a space and the exact token admits a
  // caller, and the scheme name may be in any case. A missing header, a wrong token, Basic, the
  // bare scheme and a scheme run together with the token all get 401, and a forwarded remote
  // address no longer matters.
  ServerProcess guarded(std::map<std::string, std::string>{{"VEKT_ADMIN_TOKEN", "s3cret-token"}});
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "Basic s3cret-token"}}, 401},
      {{{"Authorization", "Bearer s3cret-token"}}, 200},
      {{{"Authorization", "bearer s3cret-token"}}, 200},  // the scheme's name is case-insensitive
      {{{"Authorization", "BEARER s3cret-token"}}, 200},
      {{{"Authorization", "Bearer"}}, 401},
      {{{"Authorization", "Bearers3cret-token"}}, 401},
      {{{"Authorization", "Bearer s3cret-token"}, {"X-Forwarded-For", "203.0.113.7"}}, 200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vekt::testing::http(guarded.port(), "POST", "/gis/cache/invalidate/roads", c.headers).status, c.status);
}

TEST_F(Routes, StatementHeldUpPastItsLimit) {
  SyncPg locker(*vekt::testing::env("DATABASE_URL"));
  locker.exec("BEGIN");
  // An exclusive lock on the LGAs table, held in an open transaction, blocks the lgas tile
  // statement until the server's time limit answers 408.
  locker.exec(R"(LOCK TABLE "GIS"."LGAs" IN ACCESS EXCLUSIVE MODE)");
  const Tile t = tile_of(823770.0, 1006016.0, 5);
  auto r = get(t.path("lgas"));
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(detail(r), "Tile generation timeout at zoom 5");
  // No backend is still running the abandoned statement.
  // (The cancel request travels on its own connection: give it a bounded moment to land.)
  std::optional<std::string> running;
  // Polls up to 50 times at 50 ms intervals, 2.5 s in all, for active ST_AsMVT statements other
  // than this query itself. A count of 0 shows that the abandoned statement was cancelled and is
  // not still waiting on the lock.
  for (int i = 0; i < 50; ++i) {
    running = pg_->exec(
                     "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%ST_AsMVT%' "
                     "AND pid <> pg_backend_pid()")
                  .at(0);
    if (running == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(running, "0");
  // Releasing the lock lets the same tile be generated normally, and the timeout must have logged
  // exactly one error line.
  locker.exec("ROLLBACK");
  auto after = get(t.path("lgas"));
  EXPECT_EQ(after.status, 200);
  std::string log = server_->stderr_text();
  EXPECT_EQ(count_lines(log, "ERROR:vekt.korvane:Timeout generating tile lgas/5/" + std::to_string(t.x) + "/" +
                                 std::to_string(t.y)),
            1);
}

TEST_F(Routes, TransformationHeldUpPastItsLimit) {
  // The coordinate transformation reads spatial_ref_sys on a backend's first use of the system:
  // holding that table up on a fresh server shows the transformation's time limit.
  SyncPg locker(*vekt::testing::env("DATABASE_URL"));
  locker.exec("BEGIN");
  locker.exec("LOCK TABLE spatial_ref_sys IN ACCESS EXCLUSIVE MODE");
  // The server starts after the lock is taken, so none of its backends has read spatial_ref_sys
  // yet.
  ServerProcess fresh;
  const std::string q = "/gis/roads/bbox/?minx=7.30&miny=8.90&maxx=7.31&maxy=8.91";
  auto r = vekt::testing::http(fresh.port(), "GET", q);
  // Rolled back straight after the answer, so the lock is gone before the checks and before the
  // second request, which must then not time out.
  locker.exec("ROLLBACK");
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(detail(r), "Query timeout");
  EXPECT_EQ(count_lines(fresh.stderr_text(), "ERROR:vekt.korvane:Timeout generating bbox tile for roads"), 1);
  EXPECT_NE(vekt::testing::http(fresh.port(), "GET", q).status, 408);
}

// Redis is paused for 6.5 s, yet the roads tile must still be generated, with one warning logged
// for the rate-limit check and one for the cache read.
TEST_F(Routes, RedisPausedTilesStillServed) {
  const Tile t = place_.z14;
  redis_->cmd({"DEL", "mvt_v8:roads:14:" + std::to_string(t.x) + ":" + std::to_string(t.y)});
  std::string before = server_->stderr_text();
  redis_->cmd({"CLIENT", "PAUSE", "6500"});
  auto r = get(t.path("roads"));
  EXPECT_EQ(r.status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string log = server_->stderr_text().substr(before.size());
  EXPECT_EQ(count_lines(log, "WARNING:vekt.korvane:Rate limit check failed: "), 1) << log;
  EXPECT_EQ(count_lines(log, "WARNING:vekt.korvane:Cache get failed for roads:14:" + std::to_string(t.x) + ":" +
                                 std::to_string(t.y) + ": "),
            1)
      << log;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Afterwards every cached tile answers with its own bytes.
  auto a = get(place_.z14.path("plots"));
  auto b = get(place_.z10.path("plots"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  EXPECT_NE(a.body, b.body);
  // Alternating two distinct tiles ten times checks that no answer after the failed Redis calls
  // comes back with the other tile's bytes.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(get(place_.z14.path("plots")).body, a.body);
    EXPECT_EQ(get(place_.z10.path("plots")).body, b.body);
  }
}

TEST_F(Routes, RedisDownTilesStillServed) {
  // The server is pointed at a free port where no Redis listens. Tiles and the centroid are still
  // served from the database, health reports the cache as unhealthy, and invalidation answers 503
  // while its background task logs a failure.
  ServerProcess dead(std::map<std::string, std::string>{{"REDIS_PORT", std::to_string(vekt::testing::free_port())}});
  const Tile t = place_.z14;
  auto r = vekt::testing::http(dead.port(), "GET", t.path("plots"));
  EXPECT_EQ(r.status, 200);
  auto health = vekt::testing::http(dead.port(), "GET", "/gis/health/");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(json::parse(health.body)["status"], "healthy");
  EXPECT_EQ(json::parse(health.body)["cache_status"], "unhealthy");
  auto inv = vekt::testing::http(dead.port(), "POST", "/gis/cache/invalidate/plots");
  EXPECT_EQ(inv.status, 503);
  EXPECT_EQ(inv.body, R"({"detail":"Cache invalidation failed"})");
  auto centroid = vekt::testing::http(dead.port(), "GET", "/gis/plots/");
  EXPECT_EQ(centroid.status, 200);
  // Waits for the background failure line, which is written after the 503 answer, before counting
  // the warnings.
  std::string log = log_once(dead, "ERROR:vekt.korvane:Background task failed to invalidate cache for layer 'plots': ");
  EXPECT_GE(count_lines(log, "WARNING:vekt.korvane:Rate limit check failed: "), 1) << log;
  EXPECT_GE(count_lines(log, "WARNING:vekt.korvane:Cache get failed for plots:14:"), 1) << log;
  EXPECT_GE(count_lines(log, "WARNING:vekt.korvane:Cache set failed for plots:14:"), 1) << log;
  EXPECT_EQ(count_lines(log, "ERROR:vekt.korvane:Background task failed to invalidate cache for layer 'plots': "), 1);
}

TEST_F(Routes, DatabaseDown) {
  std::string url = *vekt::testing::env("DATABASE_URL");
  // Replaces the database name, the part after the last '/', with one that does not exist.
  url = url.substr(0, url.rfind('/')) + "/korvane_no_such_database";
  ServerProcess server(std::map<std::string, std::string>{{"DATABASE_URL", url}});
  auto health = vekt::testing::http(server.port(), "GET", "/gis/health/");
  // Health still reports healthy, so that field does not depend on the database. The tile, bbox
  // and centroid requests each answer 500 with "Database error" and log one error, the bbox
  // failure appearing under the coordinate transformation message.
  EXPECT_EQ(json::parse(health.body)["status"], "healthy");
  auto tile = vekt::testing::http(server.port(), "GET", place_.z14.path("beacons"));
  EXPECT_EQ(tile.status, 500);
  EXPECT_EQ(detail(tile), "Database error");
  auto bbox = vekt::testing::http(server.port(), "GET", "/gis/plots/bbox/?minx=7.39&miny=8.99&maxx=7.395&maxy=8.995");
  // The database failed, not the client: never a 400.
  EXPECT_EQ(bbox.status, 500);
  EXPECT_EQ(detail(bbox), "Database error");
  // Cached centroids are removed, so the centroid request has to reach the database.
  for (const auto& k : redis_->keys("mvt_v8:centroid:*")) redis_->cmd({"DEL", k});
  auto centroid = vekt::testing::http(server.port(), "GET", "/gis/roads/");
  EXPECT_EQ(centroid.status, 500);
  EXPECT_EQ(detail(centroid), "Database error");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string log = server.stderr_text();
  EXPECT_EQ(count_lines(log, "ERROR:vekt.korvane:Database error for tile beacons/14/"), 1) << log;
  EXPECT_EQ(count_lines(log, "ERROR:vekt.korvane:Coordinate transformation error: "), 1) << log;
  EXPECT_EQ(count_lines(log, "ERROR:vekt.korvane:Error calculating centroid for roads: "), 1) << log;
}

// Creates an empty database from sql/schema.sql, so lgas has no extent estimate and its centroid
// answers 404 with the whole body fixed and nothing cached. The inner blocks close the SyncPg
// connection and stop the server before DROP DATABASE, which PostgreSQL refuses while other
// sessions are connected to that database.
TEST_F(Routes, CentroidWithoutAnEstimateIsNotFound) {
  // A database with the schema but no statistics: the table has no extent estimate.
  const std::string db = "korvane_unanalysed";
  // Dropped first in case an interrupted run left the database behind.
  pg_->exec("DROP DATABASE IF EXISTS " + db);
  pg_->exec("CREATE DATABASE " + db);
  std::string url = *vekt::testing::env("DATABASE_URL");
  url = url.substr(0, url.rfind('/')) + "/" + db;
  {
    SyncPg fresh(url);
    std::ifstream f(std::string(VEKT_SOURCE_DIR) + "/sql/schema.sql");
    std::stringstream s;
    s << f.rdbuf();
    fresh.exec(s.str());
  }
  for (const auto& k : redis_->keys("mvt_v8:centroid:*")) redis_->cmd({"DEL", k});
  {
    ServerProcess server(std::map<std::string, std::string>{{"DATABASE_URL", url}});
    auto r = vekt::testing::http(server.port(), "GET", "/gis/lgas/");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"status_code":404,"message":"No valid geometry found for layer 'lgas'","data":null})");
    EXPECT_FALSE(redis_->cmd({"GET", "mvt_v8:centroid:lgas"}));
  }
  pg_->exec("DROP DATABASE IF EXISTS " + db);
}

// The fresh server starts before the lock is taken; the districts centroid, removed from Redis
// above, then has to read pg_statistic. The 408 answer must not be cached, and once the lock is
// released the same server answers 200.
TEST_F(Routes, CentroidHeldUpPastItsLimit) {
  // The extent estimate is read from the statistics catalogue; holding it up on a fresh server
  // (whose backends have not cached it) shows the centroid statement's time limit.
  for (const auto& k : redis_->keys("mvt_v8:centroid:*")) redis_->cmd({"DEL", k});
  SyncPg locker(*vekt::testing::env("DATABASE_URL"));
  ServerProcess fresh;
  locker.exec("BEGIN");
  locker.exec("LOCK TABLE pg_catalog.pg_statistic IN ACCESS EXCLUSIVE MODE");
  auto r = vekt::testing::http(fresh.port(), "GET", "/gis/districts/");
  locker.exec("ROLLBACK");
  EXPECT_EQ(r.status, 408) << r.body;
  EXPECT_EQ(detail(r), "Centroid calculation timeout");
  EXPECT_EQ(count_lines(fresh.stderr_text(), "ERROR:vekt.korvane:Timeout calculating centroid for districts"), 1);
  EXPECT_FALSE(redis_->cmd({"GET", "mvt_v8:centroid:districts"}));
  EXPECT_EQ(vekt::testing::http(fresh.port(), "GET", "/gis/districts/").status, 200);
}

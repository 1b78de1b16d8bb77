#include "zyl/extraction/linkwright.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zyl::extraction::linkwright {
namespace {

Value C(std::initializer_list<std::pair<std::string, Value>> entries) {
  Value c = Value::object();
  for (const auto& [key, value] : entries) c[key] = value;
  return c;
}

// Password holding every character that has a meaning in a URL, plus non-ASCII.
const char* const kNasty = "p@ss:w/rd+%?é";
const char* const kNastyQuoted = "p%40ss%3Aw%2Frd%2B%25%3F%C3%A9";

struct UrlRow {
  Value config;
  std::string url;
};

// Every row is a whole output config and the exact URL it maps to.
const std::vector<UrlRow>& url_rows() {
  // clang-format off
  static const std::vector<UrlRow> rows = {
      // postgres
      {C({{"type", "postgres"}, {"user", "etl user"}, {"host", "db1"}, {"dbname", "analytics"},
          {"schema", "raw data"}}),
       "postgres://etl+user:@db1:5432/analytics?sslmode=disable&search_path=raw+data"},
      {C({{"type", "postgres"}}), "postgres://:@localhost:5432/?sslmode=disable"},
      {C({{"type", "postgres"}, {"host", nullptr}, {"database", "dw"}, {"sslmode", "prefer"}}),
       "postgres://:@:5432/dw?sslmode=disable"},
      {C({{"type", "postgres"}, {"dbname", "a"}, {"database", "b"}}),
       "postgres://:@localhost:5432/a?sslmode=disable"},
      {C({{"type", "postgres"}, {"user", "u"}, {"password", ""}, {"pass", "hunter2"}}),
       "postgres://u:@localhost:5432/?sslmode=disable"},
      {C({{"type", "postgres"}, {"user", "u"}, {"password", nullptr}, {"pass", "hunter2"}}),
       "postgres://u:@localhost:5432/?sslmode=disable"},
      {C({{"type", "postgres"}, {"pass", "hunter2"}}),
       "postgres://:hunter2@localhost:5432/?sslmode=disable"},
      {C({{"type", "postgres"}, {"sslmode", "allow"}}),
       "postgres://:@localhost:5432/?sslmode=disable"},
      {C({{"type", "postgres"}, {"sslmode", "verify-full"}}),
       "postgres://:@localhost:5432/?sslmode=verify-full"},
      {C({{"type", "postgres"}, {"sslmode", "require"}}),
       "postgres://:@localhost:5432/?sslmode=require"},
      {C({{"type", "postgres"}, {"sslmode", "Prefer"}}),
       "postgres://:@localhost:5432/?sslmode=Prefer"},
      {C({{"type", "postgres"}, {"sslmode", ""}}), "postgres://:@localhost:5432/?sslmode="},
      {C({{"type", "postgres"}, {"sslmode", nullptr}}), "postgres://:@localhost:5432/?sslmode="},
      {C({{"type", "postgres"}, {"schema", ""}}), "postgres://:@localhost:5432/?sslmode=disable"},
      {C({{"type", "postgres"}, {"schema", nullptr}}),
       "postgres://:@localhost:5432/?sslmode=disable"},
      {C({{"type", "postgres"}, {"schema", 0}}), "postgres://:@localhost:5432/?sslmode=disable"},
      {C({{"type", "postgres"}, {"schema", false}}),
       "postgres://:@localhost:5432/?sslmode=disable"},
      {C({{"type", "postgres"}, {"schema", true}}),
       "postgres://:@localhost:5432/?sslmode=disable&search_path=True"},
      {C({{"type", "postgres"}, {"port", 5433}}), "postgres://:@localhost:5433/?sslmode=disable"},
      {C({{"type", "postgres"}, {"port", 5432.0}}),
       "postgres://:@localhost:5432.0/?sslmode=disable"},
      {C({{"type", "postgres"}, {"port", nullptr}}), "postgres://:@localhost:/?sslmode=disable"},
      {C({{"type", "postgres"}, {"user", false}, {"dbname", true}}),
       "postgres://False:@localhost:5432/True?sslmode=disable"},
      {C({{"type", "postgres"}, {"user", "jürgen"}, {"password", kNasty}, {"host", "db1"}}),
       std::string("postgres://j%C3%BCrgen:") + kNastyQuoted + "@db1:5432/?sslmode=disable"},
      {C({{"type", "postgres"}, {"password", 987654}}),
       "postgres://:987654@localhost:5432/?sslmode=disable"},
      {C({{"type", "postgres"}, {"host", "h/x:1"}, {"dbname", "a/b?c@d"}}),
       "postgres://:@h/x:1:5432/a/b?c@d?sslmode=disable"},
      // redshift
      {C({{"type", "redshift"}, {"user", "loader"}, {"host", "rs1"}, {"database", "dw"}}),
       "redshift://loader:@rs1:5439/dw?sslmode=require"},
      {C({{"type", "redshift"}, {"sslmode", "prefer"}, {"schema", "s"}}),
       "redshift://:@:5439/?sslmode=disable"},
      {C({{"type", "redshift"}, {"pass", kNasty}, {"port", 5440}}),
       std::string("redshift://:") + kNastyQuoted + "@:5440/?sslmode=require"},
      // mysql / mariadb
      {C({{"type", "mariadb"}, {"username", "app"}, {"schema", "shop"}}),
       "mysql://app:@localhost:3306/shop"},
      {C({{"type", "mysql"}, {"username", "app"}, {"schema", "shop"}}),
       "mysql://app:@localhost:3306/shop"},
      {C({{"type", "mysql"}, {"server", "m1"}, {"port", 3307}}), "mysql://:@m1:3307/"},
      {C({{"type", "mysql"}, {"host", "h1"}, {"server", "m1"}, {"database", "d"}, {"schema", "s"}}),
       "mysql://:@h1:3306/d"},
      {C({{"type", "mysql"}, {"user", nullptr}, {"username", "app"}}), "mysql://:@localhost:3306/"},
      {C({{"type", "mariadb"}, {"user", "ölaf"}, {"password", kNasty}}),
       std::string("mysql://%C3%B6laf:") + kNastyQuoted + "@localhost:3306/"},
      // sqlserver
      {C({{"type", "sqlserver"}, {"user", "etl"}, {"host", "mssql1"}, {"database", "erp"}}),
       "sqlserver://etl:@mssql1:1433/erp"},
      {C({{"type", "sqlserver"}, {"user", "etl"}, {"host", "mssql1"}, {"database", "erp"},
          {"encrypt", false}}),
       "sqlserver://etl:@mssql1:1433/erp?encrypt=false&TrustServerCertificate=true"},
      {C({{"type", "sqlserver"}, {"user", "etl"}, {"host", "mssql1"}, {"database", "erp"},
          {"encrypt", true}, {"trust_cert", true}}),
       "sqlserver://etl:@mssql1:1433/erp?encrypt=true&TrustServerCertificate=true"},
      {C({{"type", "sqlserver"}, {"user", "etl"}, {"host", "mssql1"}, {"database", "erp"},
          {"TrustServerCertificate", "Yes"}}),
       "sqlserver://etl:@mssql1:1433/erp?TrustServerCertificate=yes"},
      {C({{"type", "sqlserver"}, {"user", "etl"}, {"host", "mssql1"}, {"database", "erp"},
          {"encrypt", "false"}}),
       "sqlserver://etl:@mssql1:1433/erp?encrypt=false"},
      {C({{"type", "sqlserver"}, {"encrypt", "Strict"}}), "sqlserver://:@:1433/?encrypt=strict"},
      {C({{"type", "sqlserver"}, {"encrypt", 0}}),
       "sqlserver://:@:1433/?encrypt=0&TrustServerCertificate=true"},
      {C({{"type", "sqlserver"}, {"encrypt", ""}}),
       "sqlserver://:@:1433/?encrypt=&TrustServerCertificate=true"},
      {C({{"type", "sqlserver"}, {"encrypt", nullptr}, {"TrustServerCertificate", nullptr}}),
       "sqlserver://:@:1433/"},
      {C({{"type", "sqlserver"}, {"trust_cert", false}, {"TrustServerCertificate", true}}),
       "sqlserver://:@:1433/?TrustServerCertificate=false"},
      {C({{"type", "sqlserver"}, {"encrypt", false}, {"trust_cert", nullptr},
          {"TrustServerCertificate", "no"}}),
       "sqlserver://:@:1433/?encrypt=false&TrustServerCertificate=true"},
      {C({{"type", "sqlserver"}, {"encrypt", false}, {"trust_cert", false}}),
       "sqlserver://:@:1433/?encrypt=false&TrustServerCertificate=false"},
      {C({{"type", "sqlserver"}, {"server", "s1"}, {"port", 1434.5}}), "sqlserver://:@s1:1434.5/"},
      // oracle
      {C({{"type", "oracle"}, {"user", "hr"}, {"host", "ora1"}, {"service", "ORCLPDB1"}}),
       "oracle://hr:@ora1:1521?service_name=ORCLPDB1"},
      {C({{"type", "oracle"}, {"database", "XE"}}), "oracle://:@:1521?service_name=XE"},
      {C({{"type", "oracle"}, {"service", nullptr}, {"database", "XE"}}),
       "oracle://:@:1521?service_name="},
      // trino
      {C({{"type", "trino"}, {"user", "analyst"}, {"host", "trino1"}, {"database", "hive"},
          {"schema", "web logs"}}),
       "trino://analyst@trino1:8080/hive?schema=web+logs"},
      {C({{"type", "trino"}, {"user", "a b"}, {"password", "hunter2"}, {"pass", "hunter2"},
          {"host", "t"}, {"catalog", "c"}, {"database", "d"}}),
       "trino://a+b@t:8080/c"},
      {C({{"type", "trino"}}), "trino://@:8080/"},
      // clickhouse
      {C({{"type", "clickhouse"}}), "clickhouse://default:@localhost:9000/default"},
      {C({{"type", "clickhouse"}, {"schema", "s"}}), "clickhouse://default:@localhost:9000/s"},
      {C({{"type", "clickhouse"}, {"user", nullptr}, {"username", "u"}, {"database", nullptr}}),
       "clickhouse://:@localhost:9000/"},
      {C({{"type", "clickhouse"}, {"username", "u"}, {"port", 8123}}),
       "clickhouse://u:@localhost:8123/default"},
      // duckdb / sqlite
      {C({{"type", "duckdb"}}), "duckdb://:memory:"},
      {C({{"type", "duckdb"}, {"path", "/data/x.duckdb"}}), "duckdb:///data/x.duckdb"},
      {C({{"type", "duckdb"}, {"path", "a.duckdb"}, {"database", "b.duckdb"}}), "duckdb://a.duckdb"},
      {C({{"type", "duckdb"}, {"path", nullptr}, {"database", "b.duckdb"}}), "duckdb://"},
      {C({{"type", "sqlite"}, {"database", "app.db"}}), "sqlite://app.db"},
      {C({{"type", "sqlite"}}), "sqlite://"},
      {C({{"type", "sqlite"}, {"path", "/tmp/a b.db"}, {"database", "x"}}), "sqlite:///tmp/a b.db"},
      // snowflake
      {C({{"type", "snowflake"}, {"user", "loader"}, {"account", "acct1"}, {"database", "RAW"}}),
       "snowflake://loader:@acct1/RAW"},
      {C({{"type", "snowflake"}, {"user", "loader"}, {"account", "acct1"}, {"database", "RAW"},
          {"warehouse", "LOAD WH"}, {"role", "LOADER"}}),
       "snowflake://loader:@acct1/RAW?warehouse=LOAD+WH&role=LOADER"},
      {C({{"type", "snowflake"}, {"account", "a"}, {"role", "R"}, {"port", 443}}),
       "snowflake://:@a/?role=R"},
      {C({{"type", "snowflake"}, {"role", "R"}, {"warehouse", "W"}, {"schema", "S"}}),
       "snowflake://:@/?schema=S&warehouse=W&role=R"},
      {C({{"type", "snowflake"}, {"schema", 0}, {"warehouse", ""}, {"role", nullptr}}),
       "snowflake://:@/"},
      {C({{"type", "snowflake"}, {"user", "zoë"}, {"pass", kNasty}, {"account", "x"}}),
       std::string("snowflake://zo%C3%AB:") + kNastyQuoted + "@x/"},
      // bigquery
      {C({{"type", "bigquery"}, {"project", "proj-1"}, {"dataset", "raw"}, {"location", "EU"}}),
       "bigquery://proj-1?dataset=raw&location=EU"},
      {C({{"type", "bigquery"}, {"database", "proj-1"}, {"schema", "raw"}}),
       "bigquery://proj-1?dataset=raw"},
      {C({{"type", "bigquery"}}), "bigquery://"},
      {C({{"type", "bigquery"}, {"project", "p"}, {"dataset", 0}, {"location", 0}}),
       "bigquery://p?dataset=0"},
      {C({{"type", "bigquery"}, {"location", "US"}, {"keyfile", "/k.json"}, {"method", "oauth"}}),
       "bigquery://?location=US"},
      {C({{"type", "bigquery"}, {"dataset", nullptr}, {"schema", "s"}}), "bigquery://"},
      {C({{"type", "bigquery"}, {"dataset", "my data"}}), "bigquery://?dataset=my+data"},
      // databricks
      {C({{"type", "databricks"}, {"host", "dbc1"}, {"http_path", "/sql/1.0/warehouses/abc"},
          {"catalog", "main"}, {"schema", "raw"}}),
       "databricks://token:@dbc1:443/sql/1.0/warehouses/abc?catalog=main&schema=raw"},
      {C({{"type", "databricks"}, {"host", "dbc1"}, {"http_path", ""}}),
       "databricks://token:@dbc1:443/"},
      {C({{"type", "databricks"}, {"http_path", "//sql/1.0/x/"}, {"port", 8443}}),
       "databricks://token:@:8443/sql/1.0/x/"},
      {C({{"type", "databricks"}, {"host", "h"}, {"token", "dapi+/= ?@"}, {"schema", "s"}}),
       "databricks://token:dapi%2B%2F%3D+%3F%40@h:443/?schema=s"},
      {C({{"type", "databricks"}, {"token", nullptr}}), "databricks://token:@:443/"},
      // s3 / gcs / azure
      {C({{"type", "s3"}, {"bucket", "landing"}}), "s3://landing"},
      {C({{"type", "s3"}, {"bucket", "landing"}, {"region", "eu-west-1"}}),
       "s3://landing?region=eu-west-1"},
      {C({{"type", "s3"}, {"bucket", "landing"}, {"region", ""}}), "s3://landing"},
      {C({{"type", "s3"}, {"secret_access_key", "wJal/rX+Y%"}, {"access_key_id", "AKIAXYZ"},
          {"region", "r"}}),
       "s3://?region=r&access_key_id=AKIAXYZ&secret_access_key=wJal%2FrX%2BY%25"},
      {C({{"type", "gcs"}, {"bucket", "landing"}, {"project", "proj 1"}}),
       "gs://landing?project=proj+1"},
      {C({{"type", "gcs"}, {"project", false}}), "gs://"},
      {C({{"type", "azure"}, {"account", "acct1"}, {"container", "raw"}}), "azure://acct1/raw"},
      {C({{"type", "azure"}, {"account", "a"}, {"access_key", "k/+=é"}}),
       "azure://a/?access_key=k%2F%2B%3D%C3%A9"},
  };
  // clang-format on
  return rows;
}

TEST(LinkwrightTest, MapsEveryRowExactly) {
  for (const auto& row : url_rows()) {
    EXPECT_EQ(map_to_sling_url(row.config), row.url) << row.config.dump();
  }
}

TEST(LinkwrightTest, FailuresCarryExactMessages) {
  const std::string supported =
      "azure, bigquery, clickhouse, databricks, duckdb, gcs, mariadb, mysql, oracle, postgres, "
      "redshift, s3, snowflake, sqlite, sqlserver, trino";
  const std::string missing = "Output config must have a 'type' field";
  const std::vector<std::pair<Value, std::string>> cases = {
      {C({{"host", "h"}}), missing},
      {C({{"type", nullptr}}), missing},
      {C({{"type", ""}}), missing},
      {C({{"type", false}}), missing},
      {C({{"type", 0}}), missing},
      {Value::array(), missing},
      {C({{"type", "Postgres"}}), "Unsupported adapter type 'Postgres'. Supported: " + supported},
      {C({{"type", "foo"}}), "Unsupported adapter type 'foo'. Supported: " + supported},
      {C({{"type", " postgres"}}), "Unsupported adapter type ' postgres'. Supported: " + supported},
      {C({{"type", 5}}), "Unsupported adapter type '5'. Supported: " + supported},
  };
  for (const auto& [config, message] : cases) {
    try {
      map_to_sling_url(config);
      ADD_FAILURE() << "no failure for " << config.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message) << config.dump();
    }
  }
}

TEST(LinkwrightTest, TableAndSupportedTypes) {
  const std::vector<std::string> sorted = {"azure",     "bigquery", "clickhouse", "databricks",
                                           "duckdb",    "gcs",      "mariadb",    "mysql",
                                           "oracle",    "postgres", "redshift",   "s3",
                                           "snowflake", "sqlite",   "sqlserver",  "trino"};
  EXPECT_EQ(supported_types(), sorted);
  EXPECT_EQ(internal::MAPPERS[0].type, "postgres");
  EXPECT_EQ(internal::MAPPERS[15].type, "azure");
  std::vector<internal::Mapper> distinct;
  for (const auto& entry : internal::MAPPERS) {
    if (std::find(distinct.begin(), distinct.end(), entry.mapper) == distinct.end()) {
      distinct.push_back(entry.mapper);
    }
  }
  EXPECT_EQ(distinct.size(), 15u);
  EXPECT_EQ(internal::MAPPERS[3].type, "mariadb");
  EXPECT_EQ(internal::MAPPERS[3].mapper, internal::MAPPERS[2].mapper);
}

TEST(LinkwrightTest, SafeAndQuote) {
  struct Row {
    Value value;
    std::string safe;
    std::string quoted;
  };
  const std::vector<Row> rows = {
      {nullptr, "", ""},
      {5432, "5432", "5432"},
      {5432.0, "5432.0", "5432.0"},
      {-0.5, "-0.5", "-0.5"},
      {true, "True", "True"},
      {false, "False", "False"},
      {"a b", "a b", "a+b"},
      {"etl user", "etl user", "etl+user"},
      {"x/y", "x/y", "x%2Fy"},
      {"~._-", "~._-", "~._-"},
      {"@:+%?&=#", "@:+%?&=#", "%40%3A%2B%25%3F%26%3D%23"},
      {"é", "é", "%C3%A9"},
      {Value::array({"a", 1}), "['a', 1]", "%5B%27a%27%2C+1%5D"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(_safe(row.value), row.safe) << row.value.dump();
    EXPECT_EQ(_quote(row.value), row.quoted) << row.value.dump();
  }
  EXPECT_EQ(_safe(nullptr, "dflt"), "dflt");
  EXPECT_EQ(_safe("", "dflt"), "");
}

// Form decoding: "+" is a space, "%XX" a byte.
std::string form_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST(LinkwrightTest, UserAndPasswordDecodeBackToTheirText) {
  const std::vector<Value> texts = {"",
                                    "plain",
                                    "etl user",
                                    kNasty,
                                    "a+b c%20",
                                    "#&=;,$!*'()",
                                    "日本語 🙂",
                                    "tab\tline\n",
                                    "\"\\",
                                    "~._-",
                                    5432,
                                    2.5,
                                    true};
  const std::vector<std::string> types = {"postgres",  "redshift", "mysql",      "mariadb",
                                          "sqlserver", "oracle",   "clickhouse", "snowflake"};
  for (const auto& type : types) {
    for (const auto& user : texts) {
      for (const auto& password : texts) {
        std::string url = map_to_sling_url(
            C({{"type", type}, {"user", user}, {"password", password}, {"host", "h"}}));
        size_t start = url.find("://") + 3;
        size_t colon = url.find(':', start);
        size_t at = url.find('@', colon);
        ASSERT_NE(at, std::string::npos) << url;
        EXPECT_EQ(form_decode(url.substr(start, colon - start)), text_form(user)) << url;
        EXPECT_EQ(form_decode(url.substr(colon + 1, at - colon - 1)), text_form(password)) << url;
      }
    }
  }
  for (const auto& text : texts) {
    std::string trino = map_to_sling_url(C({{"type", "trino"}, {"user", text}}));
    EXPECT_EQ(form_decode(trino.substr(8, trino.find('@') - 8)), text_form(text)) << trino;
    std::string databricks = map_to_sling_url(C({{"type", "databricks"}, {"token", text}}));
    size_t token_start = std::string("databricks://token:").size();
    EXPECT_EQ(form_decode(databricks.substr(token_start, databricks.find('@') - token_start)),
              text_form(text))
        << databricks;
  }
}

const std::vector<std::string> kSecretKeys = {
    "password", "pass", "token", "access_key_id", "secret_access_key", "access_key"};

TEST(LinkwrightTest, MaskingHidesSecretsInEveryRow) {
  for (const auto& row : url_rows()) {
    std::string masked = mask_url(row.url);
    bool has_secret = false;
    for (const auto& key : kSecretKeys) {
      const Value* secret = find(row.config, key);
      if (!is_set(secret)) continue;
      has_secret = true;
      EXPECT_EQ(masked.find(_quote(*secret)), std::string::npos) << masked;
      EXPECT_EQ(masked.find(text_form(*secret)), std::string::npos) << masked;
    }
    // Without secrets, user names, hosts, paths and parameters come through untouched.
    if (!has_secret) {
      EXPECT_EQ(masked, row.url);
    }
    EXPECT_EQ(mask_url(masked), masked);
  }
}

TEST(LinkwrightTest, MaskingKeepsEverythingButTheSecret) {
  const std::string nasty = kNasty;
  // clang-format off
  const std::vector<std::pair<Value, std::string>> mapped = {
      {C({{"type", "postgres"}, {"user", "jürgen"}, {"password", nasty}, {"host", "db1"},
          {"dbname", "dw"}, {"schema", "raw"}}),
       "postgres://j%C3%BCrgen:****@db1:5432/dw?sslmode=disable&search_path=raw"},
      {C({{"type", "redshift"}, {"user", "u"}, {"pass", nasty}, {"host", "rs1"}}),
       "redshift://u:****@rs1:5439/?sslmode=require"},
      {C({{"type", "mariadb"}, {"user", "app"}, {"password", nasty}}),
       "mysql://app:****@localhost:3306/"},
      {C({{"type", "sqlserver"}, {"user", "sa"}, {"password", nasty}, {"host", "m1"},
          {"encrypt", false}}),
       "sqlserver://sa:****@m1:1433/?encrypt=false&TrustServerCertificate=true"},
      {C({{"type", "oracle"}, {"user", "hr"}, {"password", nasty}, {"database", "XE"}}),
       "oracle://hr:****@:1521?service_name=XE"},
      {C({{"type", "trino"}, {"user", "analyst"}, {"password", nasty}, {"host", "t1"}}),
       "trino://analyst@t1:8080/"},
      {C({{"type", "clickhouse"}, {"password", nasty}}),
       "clickhouse://default:****@localhost:9000/default"},
      {C({{"type", "duckdb"}, {"path", "md:my_db?motherduck_token=" + nasty}}),
       "duckdb://md:my_db?motherduck_token=****"},
      {C({{"type", "sqlite"}, {"path", "/x/a:b@c.db"}}), "sqlite:///x/a:b@c.db"},
      {C({{"type", "snowflake"}, {"user", "loader"}, {"password", nasty}, {"account", "acct1"},
          {"database", "RAW"}, {"warehouse", "WH"}}),
       "snowflake://loader:****@acct1/RAW?warehouse=WH"},
      {C({{"type", "bigquery"}, {"project", "p"}, {"keyfile_json", nasty}}), "bigquery://p"},
      {C({{"type", "databricks"}, {"host", "dbc1"}, {"token", "dapi" + nasty},
          {"http_path", "/sql/1.0/x"}, {"catalog", "main"}}),
       "databricks://token:****@dbc1:443/sql/1.0/x?catalog=main"},
      {C({{"type", "s3"}, {"bucket", "landing"}, {"region", "eu-west-1"},
          {"access_key_id", "AKIA" + nasty}, {"secret_access_key", nasty}}),
       "s3://landing?region=eu-west-1&access_key_id=****&secret_access_key=****"},
      {C({{"type", "gcs"}, {"bucket", "b"}, {"project", "p"}}), "gs://b?project=p"},
      {C({{"type", "azure"}, {"account", "acct1"}, {"container", "raw"}, {"access_key", nasty}}),
       "azure://acct1/raw?access_key=****"},
  };
  // clang-format on
  for (const auto& [config, expected] : mapped) {
    EXPECT_EQ(mask_url(map_to_sling_url(config)), expected) << config.dump();
  }

  // URLs written by hand may hold raw separators inside a secret; the mask then grows, never
  // shrinks.
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"postgres://u:p@ss@h:5432/db", "postgres://u:****@h:5432/db"},
      {"postgres://u:pa/ss?x@h/db?sslmode=require", "postgres://u:****@h/db?sslmode=require"},
      {"postgres://u:@h/db", "postgres://u:@h/db"},
      {"trino://user@h:8080/c", "trino://user@h:8080/c"},
      {"https://h/p?API_KEY=abc&x=1&Password=z&pwd=&tok=1",
       "https://h/p?API_KEY=****&x=1&Password=****&pwd=&tok=1"},
      {"s3://b?Secret%5FAccess%5FKey=abc?def&region=r",
       "s3://b?Secret%5FAccess%5FKey=****&region=r"},
      {"azure://a/c?x=y?access_key=K", "azure://a/c?x=y?access_key=****"},
      {"md:db?motherduck_token=t0k", "md:db?motherduck_token=****"},
      {"sqlserver://sa:pw@h:1433/?encrypt=true&credentials=c",
       "sqlserver://sa:****@h:1433/?encrypt=true&credentials=****"},
  };
  for (const auto& [url, expected] : foreign) EXPECT_EQ(mask_url(url), expected) << url;
}

}  // namespace
}  // namespace zyl::extraction::linkwright

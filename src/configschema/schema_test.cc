/*
 * Checks the schema registration and the JSON of the validation exchange against the generated
 * message types. On the request side the encoder is pinned to literal text, and the streaming
 * writer is then compared with the encoder, so that both are held to one form. On the answer side
 * hand-written JSON in either naming style is decoded and the messages are compared. Each test
 * builds its own messages; what they share is the process-wide descriptor pool.
 */
#include "configschema/schema.h"

#include <sstream>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "proto/config/v1/validate.pb.h"

namespace tw::configschema {
namespace {

namespace cfg = tarnwick::config::v1;

TEST(ConfigSchemaTest, FilesRegisterInOrder) {
  const auto& files = RegisterConfigSchema();
  std::vector<std::string> names;
  for (const auto* f : files) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"proto/config/v1/automations.proto", "proto/config/v1/checks.proto",
                                             "proto/config/v1/merge.proto", "proto/config/v1/owners.proto",
                                             "proto/config/v1/validate.proto"}));
  for (const auto* f : files) EXPECT_EQ(f->package(), kPackage);
  // For a map field protobuf generates a nested entry type, such as InputsEntry for inputs.
  // Finding it by full name in the generated pool shows that the field was registered as a map and
  // not as a list of ordinary messages.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* entry = pool->FindMessageTypeByName("tarnwick.config.v1.Automation.InputsEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->options().map_entry());
  EXPECT_NE(pool->FindMessageTypeByName("tarnwick.config.v1.UsesAction.WithEntry"), nullptr);
}

TEST(ConfigSchemaTest, AccessorsOfAbsentParts) {
  cfg::FileValidationResult r;
  // Getters on an unset submessage read its default instance, so a chain of them needs no null
  // check and ends in empty lists and zeros. Only the has_ calls and the oneof case tell absent
  // from empty.
  EXPECT_FALSE(r.has_automations());
  EXPECT_EQ(r.automations().automations().size(), 0u);
  EXPECT_EQ(r.checks().defaults().timeout_ms(), 0);
  EXPECT_EQ(r.parsed_case(), cfg::FileValidationResult::PARSED_NOT_SET);
}

TEST(ConfigSchemaTest, RequestJSON) {
  cfg::ValidateConfigRequest req;
  cfg::ConfigFileInput* a = req.add_files();
  a->set_path("web/.tarnwick/automations.yaml");
  a->set_kind(cfg::CONFIG_KIND_AUTOMATIONS);
  a->set_content("version: 1\n");
  cfg::ConfigFileInput* b = req.add_files();
  b->set_path("x.yaml");
  req.set_severity(cfg::VALIDATION_SEVERITY_WARNING);
  auto text = EncodeValidateRequestJSON(req);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  // The second file has no kind and no content, so only its path is written. The 11 bytes of the
  // first content fill four base64 groups, 16 characters with one "=" at the end.
  EXPECT_EQ(*text,
            R"({"files":[{"path":"web/.tarnwick/automations.yaml","kind":"CONFIG_KIND_AUTOMATIONS",)"
            R"("content":"dmVyc2lvbjogMQo="},{"path":"x.yaml"}],"severity":"VALIDATION_SEVERITY_WARNING"})");

  cfg::ValidateConfigRequest plain;
  auto empty = EncodeValidateRequestJSON(plain);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "{}");
}

// The streamed request is the encoded one, byte for byte, also across the
// pieces its base64 is made in.
TEST(ConfigSchemaTest, StreamedRequestIsTheEncodedOne) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    int severity;
  };
  // Two whole pieces and 7 bytes more, 98304 + 7 = 98311, so the writer's loop runs three times.
  // Only the last piece may end in padding; a piece size that is no multiple of three would put
  // "=" in the middle and break the comparison.
  std::string big(3 * 16384 * 2 + 7, '\0');
  // 131 is odd, so the low byte takes all 256 values before it repeats, zero and those above 127
  // included.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  // The first two cases take the branch without a files list. In the last, the file with the empty
  // path has no member ahead of its content, so no comma may be written there.
  const Case cases[] = {
      {"none", {}, 0},
      {"severity only", {}, 2},
      {"two files", {{"web/.tarnwick/automations.yaml", "version: 1\n"}, {"x.yaml", ""}}, 2},
      {"content past one piece", {{"a/.tarnwick/checks.yaml", big}, {"", "x"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::ValidateConfigRequest req;
    for (const auto& [path, content] : c.files) {
      cfg::ConfigFileInput* f = req.add_files();
      f->set_path(path);
      if (path.find("checks") != std::string::npos) f->set_kind(cfg::CONFIG_KIND_CHECKS);
      f->set_content(content);
    }
    req.set_severity(static_cast<cfg::ValidationSeverity>(c.severity));
    auto whole = EncodeValidateRequestJSON(req);
    ASSERT_TRUE(whole.ok());
    std::vector<const cfg::ConfigFileInput*> files;
    for (const auto& f : req.files()) files.push_back(&f);
    std::ostringstream streamed;
    // An Err is true when it holds an error, so ASSERT_FALSE asks for success.
    ASSERT_FALSE(WriteValidateRequestJSON(streamed, files, c.severity));
    EXPECT_EQ(*whole, streamed.str());
  }
}

TEST(ConfigSchemaTest, ResponseJSONEitherNaming) {
  // Says the same as the text below in other forms: 4 there is CONFIG_KIND_MERGE here, and
  // severity 2 is VALIDATION_SEVERITY_WARNING. The members "extra" and "unknown" must vanish
  // without a trace.
  const char* snake = R"({"valid": true, "schema_version": "v1", "error_count": 2, "extra": {"x": 1},
    "files": [{"path": "a", "kind": "CONFIG_KIND_MERGE", "entry_count": 1,
               "merge": {"dir": "/a", "rules": [{"paths": ["x"], "merge": "MERGE_STRATEGY_NEWEST"}]},
               "issues": [{"severity": 2, "line": 7, "code": "c", "unknown": []}]}]})";
  const char* camel = R"({"valid": true, "schemaVersion": "v1", "errorCount": 2,
    "files": [{"path": "a", "kind": 4, "entryCount": 1,
               "merge": {"dir": "/a", "rules": [{"paths": ["x"], "merge": 2}]},
               "issues": [{"severity": "VALIDATION_SEVERITY_WARNING", "line": 7, "code": "c"}]}]})";
  cfg::ValidateConfigResponse a, b;
  ASSERT_FALSE(DecodeValidateResponseJSON(snake, &a));
  ASSERT_FALSE(DecodeValidateResponseJSON(camel, &b));
  // Neither text fills a map, whose serialized order is not fixed, so equal messages give equal
  // bytes here.
  EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
  EXPECT_EQ(a.schema_version(), "v1");
  EXPECT_EQ(a.error_count(), 2);
  EXPECT_EQ(a.files(0).kind(), cfg::CONFIG_KIND_MERGE);
  EXPECT_EQ(a.files(0).merge().rules(0).merge(), cfg::MERGE_STRATEGY_NEWEST);
  EXPECT_EQ(a.files(0).issues(0).severity(), cfg::VALIDATION_SEVERITY_WARNING);

  cfg::ValidateConfigResponse c;
  // One timeout comes as quoted text and the other as a plain number, and both must read as
  // integers. The missing "valid" reads as false.
  ASSERT_FALSE(DecodeValidateResponseJSON(
      R"({"files": [{"checks": {"defaults": {"timeoutMs": "1500"}, "services": {"db": {"ready_timeout_ms": 20}}}}]})", &c));
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(c.files(0).checks().defaults().timeout_ms(), 1500);
  EXPECT_EQ(c.files(0).checks().services().at("db").ready_timeout_ms(), 20);

  cfg::ValidateConfigResponse d;
  // The top level must be an object, and text that breaks off inside a value is refused.
  EXPECT_TRUE(DecodeValidateResponseJSON("[1]", &d));
  EXPECT_TRUE(DecodeValidateResponseJSON(R"({"valid": tru)", &d));
}

}  // namespace
}  // namespace tw::configschema

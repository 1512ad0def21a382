// The release site's control ops on the test server.
#include "server/release_build.h"
#include "server/release_site.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {

ReleaseSite& ReleaseSiteOf(TestServer& server) { return server.model().Ext<ReleaseSite>(); }

// The handlers keep a reference to the site, so the model must hold that one object for as long as
// the ops can be called.
void RegisterReleaseSite(TestServer& server) {
  ReleaseSite& site = ReleaseSiteOf(server);
  for (const char* op : {"release.start", "release.folder", "release.latest", "release.rule", "release.chain",
                         "release.clear_rules", "release.requests", "release.clear_requests"}) {
    // Each handler owns a copy of its op name, which Control uses to pick the action.
    server.AddControlOp(op, [&site, op = std::string(op)](const Json& args) { return site.Control(op, args); });
  }
  // The key is handed to the caller and not kept here; release.publish expects the PEM back.
  server.AddControlOp("release.key", [](const Json&) -> Result<Json> {
    auto key = MakeReleaseKey();
    if (!key) return key.error();
    return Json{{"private_key_pem", key->privatePEM}, {"public_hex", key->PublicHex()}};
  });
  server.AddControlOp("release.publish", [&site](const Json& args) -> Result<Json> {
    auto key = ReleaseKeyFromPEM(args.value("private_key_pem", ""));
    if (!key) return key.error();
    ReleaseSpec spec;
    spec.tag = args.value("tag", "");
    spec.version = args.value("version", "");
    // Without "assets" the spec's default list stands, while an empty array publishes no archives.
    if (args.contains("assets")) spec.assets = args["assets"].get<std::vector<std::string>>();
    // Publishing goes into the folder the site serves, so release.folder has to come first.
    if (site.folder().empty()) return MakeError("release.publish needs a folder (release.folder)");
    if (Err e = PublishRelease(site.folder(), spec, *key)) return e;
    return Json::object();
  });
}

}  // namespace tw::testserver

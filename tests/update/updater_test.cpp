/*
 * Tests the updater from its single rules up to a whole update against a fake server. The first
 * tests cover trusted comments, signatures, manifests, addresses and the program's place; the rest
 * drive an Updater in its order of calls. check reads the manifest and gives an update id,
 * download takes that id and leaves a verified file next to the program under a package id, and
 * install needs both ids to put that file in the program's place. Failures are texts, and the
 * prefix kRefused sets faults of the update itself apart from those of the server or the
 * connection.
 */
#include "update/updater.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "support/test_dir.h"
#include "update/test_signer.h"

namespace orvane::update {
namespace {

using test::TestSigner;
using util::Version;

TEST(UpdateVersion, TrustedCommentMustNameTheVersionAsAWord) {
  // The characters around the number decide. In "version:0.1.290" a digit follows 0.1.29, and in
  // "version:10.1.29" a digit stands before it, so both name other versions. After a "-" only the
  // whole platform name passes: "-linux-x86_64" does, "-linux" and "-linux-x86_64foo" do not.
  const Version v{0, 1, 29};
  struct Case {
    const char* comment;
    bool names;
  } cases[] = {
      {"timestamp:1765800000\tfile:orvane-0.1.29-linux-x86_64", true},
      {"version:0.1.29", true},
      {"orvane v0.1.29", true},
      {"0.1.29", true},
      {"file:orvane-0.1.28-linux-x86_64", false},
      {"version:0.1.290", false},
      {"version:10.1.29", false},
      {"version:0.1.29.1", false},
      {"", false},
      // A pre-release or a build of the version is another version.
      {"timestamp:1765800000\tfile:orvane-0.1.29-rc1", false},
      {"timestamp:1765800000\tfile:orvane-0.1.29-rc1-linux-x86_64", false},
      {"file:orvane-0.1.29-beta", false},
      {"file:orvane-0.1.29+debug", false},
      {"version:0.1.29-linux", false},
      {"file:orvane-0.1.29-linux-x86_64.AppImage", true},
      {"file:orvane-0.1.29-linux-x86_64foo", false},
      {"version:0.1.29 (stable)", true},
      // minisign's default comment names the signed file; a "." not followed by a digit
      // starts its extension.
      {"file:orvane-0.1.29.AppImage", true},
      {"timestamp:1765800000\tfile:orvane-0.1.29.AppImage", true},
      {"file:orvane-0.1.29.tar.gz", true},
      {"version:0.1.29.", true},
      {"file:orvane-0.1.29.1.AppImage", false},
      {"file:orvane-0.1.290.AppImage", false},
      {"file:orvane-0.1.2.AppImage", false},
      {"file:orvane-0.1.29-rc1.AppImage", false},
      {"file:orvane-0.1.29+debug.AppImage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_version(c.comment, v), c.names) << c.comment;
}

TEST(UpdateSignature, VerifiesOnlyTheSignedContentWithTheMatchingKey) {
  const TestSigner signer;
  // The signer encodes the whole key file, comment line included, once more in base64; this parser
  // takes off that outer layer first.
  const auto key = parse_public_key_base64(signer.public_key_base64());
  ASSERT_TRUE(key) << key.error();
  const std::string content = "the program's bytes";
  struct Case {
    const char* name;
    std::string signature_file;
    // What verify is given, which may differ from what was signed.
    std::string content;
    bool ok;
  } cases[] = {
      {"prehashed", signer.sign(content, "version:0.1.29"), content, true},
      {"legacy form", signer.sign(content, "version:0.1.29", false), content, true},
      {"tampered content", signer.sign(content, "version:0.1.29"), content + "!", false},
      {"another key", TestSigner().sign(content, "version:0.1.29"), content, false},
      {"another key with this key's id", signer.impostor().sign(content, "version:0.1.29"), content, false},
  };
  // Each signature file here parses, so a refusal comes from verify and not from the parser. The
  // impostor carries the right key id, so comparing ids cannot catch it; only the Ed25519 check
  // with the real public key does.
  for (const auto& c : cases) {
    auto sig = parse_signature_file(c.signature_file);
    ASSERT_TRUE(sig) << c.name << ": " << sig.error();
    EXPECT_EQ(verify(*key, *sig, c.content).has_value(), c.ok) << c.name;
  }

  // A trusted comment changed after signing (to claim another version) is refused.
  std::string file = signer.sign(content, "version:0.1.28");
  // 14 is the length of "version:0.1.28". The content's signature stays right, but the second
  // signature covers the first one plus the trusted comment, so it no longer matches and verify
  // must check it too.
  file.replace(file.find("version:0.1.28"), 14, "version:0.1.29");
  auto changed = parse_signature_file(file);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(verify(*key, *changed, content));
}

TEST(UpdateSignature, RefusesMalformedKeysAndSignatures) {
  EXPECT_FALSE(parse_public_key_base64("not base64!"));
  // Four base64 characters hold at most three bytes, while a key line is made of 2 + 8 + 32 = 42.
  EXPECT_FALSE(parse_public_key_file("untrusted comment: x\nRWQ=\n"));
  // Cuts off "untrusted ", so the first line no longer begins as a minisign comment line.
  EXPECT_FALSE(parse_public_key_file(TestSigner().public_key_file().substr(10)));
  EXPECT_FALSE(parse_signature_file("untrusted comment: x\n"));
  std::string sig = TestSigner().sign("x", "c");
  // The "c" at the end of the search text matters: the first line also contains "trusted comment:
  // ", but followed by "s". The edit therefore hits the third line and spoils only its label.
  EXPECT_FALSE(parse_signature_file(sig.replace(sig.find("trusted comment: c"), 7, "comment")));
}

TEST(UpdateManifest, ReadsThePackageOfThePlatform) {
  // The manifest carries the signature file in base64, and parse_manifest returns it decoded. It
  // need not be a real signature here, since parsing does not verify it.
  const std::string sig = test::base64("untrusted comment: s\n");
  const std::string good = R"({"version":"0.1.29","notes":"n","pub_date":"d","platforms":{"linux-x86_64":)"
                           R"({"url":"https://example.org/p","signature":")" + sig + R"("}}})";
  auto r = parse_manifest(good, kPlatform);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version, "0.1.29");
  EXPECT_EQ(r->url, "https://example.org/p");
  EXPECT_EQ(r->signature, "untrusted comment: s\n");
  EXPECT_EQ(r->notes, "n");

  // Each text must count as broken. The pre-release without platforms is among them because an
  // unwanted version does not excuse an incomplete manifest. The nested case puts 128 arrays
  // inside the outer object, 129 levels, and then goes on with the rest of the good manifest, so
  // the depth is its only fault.
  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"not JSON", "{"},
      {"no version", R"({"platforms":{}})"},
      {"pre-release version without platforms", R"({"version":"0.2.0-rc1","platforms":{}})"},
      {"no platforms", R"({"version":"0.1.29"})"},
      {"other platform only",
       R"({"version":"0.1.29","platforms":{"windows-x86_64":{"url":"https://e/p","signature":")" + sig + R"("}}})"},
      {"no address", R"({"version":"0.1.29","platforms":{"linux-x86_64":{"signature":")" + sig + R"("}}})"},
      {"no signature", R"({"version":"0.1.29","platforms":{"linux-x86_64":{"url":"https://e/p"}}})"},
      {"byte order mark", "\xEF\xBB\xBF" + good},
      {"nesting deeper than 127 levels", R"({"version":"0.1.29","x":)" + std::string(128, '[') + std::string(128, ']') +
                                             good.substr(good.find(R"(,"notes")"))},
  };
  for (const auto& c : bad) {
    auto refused = parse_manifest(c.text, kPlatform);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(refused.error().broken) << c.name;
  }

  // A pre-release or build is well formed but not taken.
  auto pre_release = parse_manifest(R"({"version":"0.2.0-rc1","platforms":{"linux-x86_64":)"
                                    R"({"url":"https://example.org/p","signature":")" + sig + R"("}}})",
                                    kPlatform);
  // Still an error for the caller of parse_manifest, but with broken unset; that lets check report
  // "no update" instead of a failure.
  ASSERT_FALSE(pre_release);
  EXPECT_FALSE(pre_release.error().broken);
}

TEST(UpdateAddress, AllowsHttpsAndInTestRunsOnlyLoopbackHttp) {
  EXPECT_TRUE(check_address("https://updates.example.org/m.json", false));
  EXPECT_FALSE(check_address("http://updates.example.org/m.json", false));
  EXPECT_FALSE(check_address("http://127.0.0.1:8080/m.json", false));
  EXPECT_TRUE(check_address("http://127.0.0.1:8080/m.json", true));
  EXPECT_FALSE(check_address("http://localhost:8080/m.json", true));
  EXPECT_FALSE(check_address("http://10.0.0.1/m.json", true));
  EXPECT_FALSE(check_address("file:///etc/passwd", true));
  EXPECT_FALSE(check_address("ftp://127.0.0.1/p", true));
}

TEST(UpdateReplace, RefusesProgramsOfThePackageManager) {
  // The test creates none of these files; the program is judged by its place. value_or turns a
  // missing refusal into a failed check instead of a bad access.
  EXPECT_TRUE(replace_refusal("/usr/bin/orvane").value_or("").starts_with("not_replaceable"));
  EXPECT_TRUE(replace_refusal("/usr/lib/orvane/orvane").has_value());
  EXPECT_FALSE(replace_refusal(std::filesystem::temp_directory_path() / "orvane").has_value());
}

// Reads in binary so that contents compare byte for byte. A file that cannot be opened reads as
// empty, which equals none of the contents the tests expect.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The prefix has to match the names the updater gives its downloads. If it did not, the checks for
// an empty folder would pass for nothing; the tests that expect exactly one file guard against
// that.
std::vector<std::filesystem::path> downloads_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".orvane.update-")) out.push_back(e.path());
  }
  return out;
}

// A program file, a fake server holding a manifest and a package, and the updater.
struct UpdateRig {
  test::TestDir dir;
  fakes::FakeServer server;
  TestSigner signer;
  // Members are initialised in the order they are declared, so dir must stay above this one.
  std::filesystem::path program = dir / "orvane";
  // 3000 + 11 = 3011 bytes, which fits the 4096-byte limit set in the test of bad packages.
  std::string package = std::string(3000, 'N') + "new program";

  UpdateRig() {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // mode is set. The install test later expects the new program to have this same 0755.
    std::ofstream(program, std::ios::binary) << "old program";
    std::filesystem::permissions(program, std::filesystem::perms(0755));
  }

  // Publishes whatever signature text it is given, unchecked, so that tests can offer wrong ones.
  // Without `url` the package is the fake server's own /orvane.bin.
  void publish(const std::string& version, const std::string& signature_file, const std::string& url = "") {
    // The doubled braces around "linux-x86_64" matter: nlohmann makes an object only of a list of
    // pairs that start with a string. With one pair of braces less, "platforms" would become an
    // array.
    const std::string manifest = nlohmann::json{
        {"version", version},
        {"platforms",
         {{"linux-x86_64",
           {{"url", url.empty() ? server.base_url() + "/orvane.bin" : url},
            {"signature", test::base64(signature_file)}}}}}}.dump();
    server.reply("GET", "/latest.json", {.body = manifest});
  }

  // Serves the package under a manifest of 0.1.29 signed by the rig's key.
  void publish_good() {
    // The served bytes and the signed bytes both come from `package`, so a test that wants other
    // contents must change it before this call.
    server.reply("GET", "/orvane.bin", {.body = package});
    publish("0.1.29", signer.sign(package, "version:0.1.29"));
  }

  // Checks and downloads through `u`: the update's and the package's ids; none on a failure.
  static std::optional<std::pair<std::int64_t, std::int64_t>> fetch(Updater& u) {
    // The result has two layers: an error, or a success that may hold no update. Here both an
    // error and "no update" end in nullopt, as the callers need a real offer.
    auto found = u.check();
    if (!found || !found->has_value()) return std::nullopt;
    auto package = u.download((*found)->id);
    if (!package) return std::nullopt;
    return std::pair{(*found)->id, *package};
  }

  // Builds an updater that believes it is 0.1.28, so a release 0.1.29 is just newer. Downloads
  // land in the rig's folder, next to `program`. The rig must outlive the updater, which removes
  // its leftover download when it is destroyed. The default limit is 1 << 20 = 1048576 bytes.
  std::unique_ptr<Updater> updater(std::uint64_t max_package = 1 << 20) {
    UpdaterSettings s;
    s.endpoint = server.base_url() + "/latest.json";
    s.key = *parse_public_key_base64(signer.public_key_base64());
    s.current = Version{0, 1, 28};
    s.program = program;
    // The fake server speaks plain http on loopback, which the address check refuses without this.
    s.allow_loopback_http = true;
    s.max_package_bytes = max_package;
    return std::make_unique<Updater>(std::move(s));
  }
};

TEST(Updater, DownloadsChecksAndInstallsANewerRelease) {
  UpdateRig rig;
  rig.server.reply("GET", "/orvane.bin", {.body = rig.package, .content_type = "application/octet-stream"});
  rig.publish("0.1.29", rig.signer.sign(rig.package, "timestamp:1\tfile:orvane-0.1.29-linux-x86_64"));
  auto updater = rig.updater();

  auto found = updater->check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->release.version, "0.1.29");
  // The literals around the macro join at compile time, so the expected text follows the version
  // of the build.
  const auto header = rig.server.requests("GET", "/latest.json").at(0).header("user-agent");
  EXPECT_EQ(header.value_or(""), "Orvane/" ORVANE_VERSION);

  auto package = updater->download((*found)->id);
  ASSERT_TRUE(package) << package.error();
  const auto files = downloads_in(rig.dir.path());
  ASSERT_EQ(files.size(), 1u);
  // The download is readable by its owner alone and not executable; only install gives it the
  // program's mode.
  EXPECT_EQ(std::filesystem::status(files[0]).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(read(rig.program), "old program");

  auto installed = updater->install((*found)->id, *package);
  ASSERT_TRUE(installed) << installed.error();
  // Install replaces the contents, keeps the old program's mode and uses up the download, so
  // nothing with the update prefix remains.
  EXPECT_EQ(read(rig.program), rig.package);
  EXPECT_EQ(std::filesystem::status(rig.program).permissions(), std::filesystem::perms(0755));
  EXPECT_TRUE(downloads_in(rig.dir.path()).empty());
}

TEST(Updater, OffersNothingThatIsNotNewer) {
  // The same version, an older one, and one with a larger last number: in 0.0.99 the 99 exceeds
  // 28, but the middle field 0 is below 1 and decides first.
  for (const char* version : {"0.1.28", "0.1.27", "0.0.99"}) {
    UpdateRig rig;
    rig.publish(version, rig.signer.sign(rig.package, std::string("version:") + version));
    auto found = rig.updater()->check();
    // Nothing newer is a success without a value, not an error.
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value()) << version;
    EXPECT_TRUE(rig.server.requests("GET", "/orvane.bin").empty());
  }
}

TEST(Updater, APreReleaseIsNoUpdateAndABrokenManifestAFailure) {
  struct Case {
    const char* name;
    nlohmann::json manifest;
    const char* error;  // none: no update
  };
  // Takes a json value, not a string, so that a case can pass the number 29 as the version.
  auto with_version = [](nlohmann::json version) {
    return nlohmann::json{{"version", std::move(version)},
                          {"platforms", {{"linux-x86_64", {{"url", "https://e/p"}, {"signature", test::base64("s")}}}}}};
  };
  nlohmann::json no_version = with_version("");
  no_version.erase("version");
  nlohmann::json other_platform = with_version("0.1.29-rc1");
  // Copied before "platforms" is overwritten below, since the new value is built from the old
  // entry.
  const nlohmann::json package = other_platform["platforms"]["linux-x86_64"];
  other_platform["platforms"] = {{"windows-x86_64", package}};
  // A pre-release or build version is passed over only when it is well formed and the manifest is
  // otherwise complete. "0.1.29-01" fails on its leading zero, and the last case fails although
  // its version alone would have been no update.
  const Case cases[] = {
      {"pre-release", with_version("0.1.29-rc1"), nullptr},
      {"beta", with_version("0.1.29-beta"), nullptr},
      {"build metadata", with_version("0.1.29+debug"), nullptr},
      {"both", with_version("v0.2.0-rc.1+build.5"), nullptr},
      {"older pre-release", with_version("0.1.27-rc1"), nullptr},
      {"no version", no_version, "names no valid version"},
      {"version not a string", with_version(29), "names no valid version"},
      {"garbage", with_version("garbage"), "names no valid version"},
      {"two fields", with_version("0.1"), "names no valid version"},
      {"empty pre-release", with_version("0.1.29-"), "names no valid version"},
      {"empty build", with_version("0.1.29+"), "names no valid version"},
      {"empty identifier", with_version("0.1.29-rc..1"), "names no valid version"},
      {"numeric identifier with a leading zero", with_version("0.1.29-01"), "names no valid version"},
      {"file name", with_version("0.1.29.AppImage"), "names no valid version"},
      {"pre-release without this platform's package", other_platform, "no package for linux-x86_64"},
  };
  for (const auto& c : cases) {
    UpdateRig rig;
    rig.server.reply("GET", "/latest.json", {.body = c.manifest.dump()});
    testing::internal::CaptureStderr();
    auto found = rig.updater()->check();
    // Ends the capture before the first ASSERT: a failed one returns at once and would leave
    // stderr captured for the tests that follow.
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.error) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_NE(found.error().find(c.error), std::string::npos) << c.name << ": " << found.error();
      // A manifest that does not read is the update's fault, not the connection's.
      EXPECT_TRUE(found.error().starts_with(kRefused)) << c.name << ": " << found.error();
      EXPECT_NE(log.find("[updater] check failed: " + found.error()), std::string::npos) << c.name << ": " << log;
      continue;
    }
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    EXPECT_FALSE(found->has_value()) << c.name;
    // The conversion throws if the version is not a string. Only the cases without an expected
    // error get here, and their versions are all strings.
    const std::string version = c.manifest["version"];
    EXPECT_NE(log.find("[updater] no update: the update manifest offers " + version), std::string::npos)
        << c.name << ": " << log;
  }
}

TEST(Updater, RefusesBadPackagesAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    // Sets up the server's answers; it runs before the updater is made and checks.
    std::function<void(UpdateRig&)> arrange;
    const char* error;
    bool refused = true;  // the package's own fault, not the server's or the connection's
  } cases[] = {
      {"tampered package",
       [](UpdateRig& r) {
         // Serves 3012 bytes under a signature made for the first 3011.
         r.server.reply("GET", "/orvane.bin", {.body = r.package + "x"});
         r.publish("0.1.29", r.signer.sign(r.package, "version:0.1.29"));
       },
       "does not verify"},
      {"signed by another key",
       [](UpdateRig& r) {
         r.server.reply("GET", "/orvane.bin", {.body = r.package});
         // A fresh signer has its own random key id, so the mismatch shows in the id itself.
         r.publish("0.1.29", TestSigner().sign(r.package, "version:0.1.29"));
       },
       "another key"},
      {"older signed package offered as newer",
       [](UpdateRig& r) {
         r.server.reply("GET", "/orvane.bin", {.body = r.package});
         // The signature is genuine and fits the bytes, but it was given to 0.1.27. The manifest's
         // version is not signed, so only the trusted comment can expose the false claim.
         r.publish("0.1.29", r.signer.sign(r.package, "timestamp:1\tfile:orvane-0.1.27-linux-x86_64"));
       },
       "does not name version 0.1.29"},
      {"redirect to http",
       [](UpdateRig& r) {
         // The first address is loopback http, which this rig allows, yet a redirect to the same
         // server is refused. The target would serve the right package, so following it would make
         // the download succeed.
         r.server.reply("GET", "/orvane.bin",
                        {.status = 302, .body = "", .headers = {{"Location", r.server.base_url() + "/plain.bin"}}});
         r.server.reply("GET", "/plain.bin", {.body = r.package});
         r.publish("0.1.29", r.signer.sign(r.package, "version:0.1.29"));
       },
       "redirect refused"},
      {"larger than the limit",
       [](UpdateRig& r) {
         r.server.reply("GET", "/orvane.bin", {.body = std::string(5000, 'x')});
         // Signed correctly, so the size is the only ground for refusing it: 5000 is over 4096.
         r.publish("0.1.29", r.signer.sign(std::string(5000, 'x'), "version:0.1.29"));
       },
       "larger than 4096 bytes"},
      {"server error",
       [](UpdateRig& r) {
         // The one case that is no refusal: the server failed to deliver, which says nothing
         // against the package.
         r.server.reply("GET", "/orvane.bin", {.status = 404, .body = "gone"});
         r.publish("0.1.29", r.signer.sign(r.package, "version:0.1.29"));
       },
       "answered 404", false},
  };
  for (const auto& c : cases) {
    UpdateRig rig;
    c.arrange(rig);
    auto updater = rig.updater(4096);
    auto found = updater->check();
    // The check passes in each case, because it reads the manifest without fetching the package;
    // the faults come to light only in download.
    ASSERT_TRUE(found && found->has_value()) << c.name;
    testing::internal::CaptureStderr();
    auto package = updater->download((*found)->id);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(package) << c.name;
    EXPECT_NE(package.error().find(c.error), std::string::npos) << c.name << ": " << package.error();
    // Compares two truth values, so a missing prefix fails the test as much as an unwanted one.
    EXPECT_EQ(package.error().starts_with(kRefused), c.refused) << c.name << ": " << package.error();
    EXPECT_NE(log.find("[updater] download of version 0.1.29 failed: " + package.error()), std::string::npos)
        << c.name << ": " << log;
    // A failed download must remove its partial or rejected file while the updater still lives,
    // not first when it is destroyed.
    EXPECT_TRUE(downloads_in(rig.dir.path()).empty()) << c.name;
    EXPECT_TRUE(rig.server.requests("GET", "/plain.bin").empty()) << c.name;
    EXPECT_EQ(read(rig.program), "old program") << c.name;
  }
}

TEST(Updater, DownloadsAPackageWhoseTrustedCommentNamesTheVersion) {
  struct Case {
    const char* comment;
    bool ok;
  } cases[] = {
      {"file:orvane-0.1.29.AppImage", true},
      {"file:orvane-0.1.29-linux-x86_64", true},
      {"timestamp:1765800000\tfile:orvane-0.1.29.AppImage", true},
      {"file:orvane-0.1.29-rc1", false},
      {"file:orvane-0.1.29-beta", false},
      {"file:orvane-0.1.29+debug", false},
      {"file:orvane-0.1.29-rc1.AppImage", false},
      {"file:orvane-0.1.290", false},
      {"file:orvane-0.1.2", false},
      {"file:orvane-0.1.29.1.AppImage", false},
  };
  // The same rule as names_version, now through a whole download. The content and the key are
  // right in each case, so the trusted comment alone decides.
  for (const auto& c : cases) {
    UpdateRig rig;
    rig.server.reply("GET", "/orvane.bin", {.body = rig.package});
    rig.publish("0.1.29", rig.signer.sign(rig.package, c.comment));
    auto updater = rig.updater();
    auto found = updater->check();
    ASSERT_TRUE(found && found->has_value()) << c.comment;
    auto package = updater->download((*found)->id);
    EXPECT_EQ(package.has_value(), c.ok) << c.comment << ": " << (package ? "downloaded" : package.error());
    if (!c.ok && !package) {
      EXPECT_EQ(package.error(), "update_refused: the signature's trusted comment does not name version 0.1.29")
          << c.comment;
    }
    // Counted while `updater` is alive, as its end would remove an accepted package too.
    EXPECT_EQ(downloads_in(rig.dir.path()).size(), c.ok ? 1u : 0u) << c.comment;
  }
}

TEST(Updater, RefusesAPackageAddressThatIsNotHttps) {
  UpdateRig rig;
  // The rig allows http to loopback, but example.org is not loopback. The check already refuses
  // the address, so there is never an id to download with.
  rig.publish("0.1.29", rig.signer.sign(rig.package, "version:0.1.29"), "http://example.org/orvane.bin");
  auto found = rig.updater()->check();
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("only https"), std::string::npos) << found.error();
  EXPECT_TRUE(found.error().starts_with(kRefused)) << found.error();
}

// A server that cannot be reached is no refusal: the page asks the user to check the
// connection, and the log says why.
TEST(Updater, AServerThatCannotBeReachedIsNoRefusal) {
  UpdateRig rig;
  // Never checks anything; it only supplies a full set of settings to copy.
  auto updater = rig.updater();
  std::string address;
  {
    fakes::FakeServer gone;  // a port nothing listens on once it has gone
    address = gone.base_url();
  }
  // A copy, so that changing the endpoint leaves the first updater as it was.
  UpdaterSettings s = updater->settings();
  s.endpoint = address + "/latest.json";
  Updater unreachable(std::move(s));
  testing::internal::CaptureStderr();
  auto found = unreachable.check();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(found);
  EXPECT_FALSE(found.error().starts_with(kRefused)) << found.error();
  EXPECT_NE(log.find("[updater] check failed: " + found.error()), std::string::npos) << log;
}

TEST(Updater, AFailedInstallKeepsThePackageForAnotherTry) {
  UpdateRig rig;
  rig.publish_good();
  auto updater = rig.updater();
  auto ids = UpdateRig::fetch(*updater);
  ASSERT_TRUE(ids);

  // The program's place is taken by a folder that is not empty: the rename fails.
  std::filesystem::remove(rig.program);
  // A file cannot be renamed over a folder, so install gets as far as the last step and fails
  // there.
  std::filesystem::create_directories(rig.program / "x");
  EXPECT_FALSE(updater->install(ids->first, ids->second));
  // The failure must not use up the file or its ids, as the retry below passes the same pair.
  ASSERT_EQ(downloads_in(rig.dir.path()).size(), 1u);

  std::filesystem::remove_all(rig.program);
  // No program is in place at this point, so install has to work without an old file to replace.
  auto retried = updater->install(ids->first, ids->second);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(read(rig.program), rig.package);
}

TEST(Updater, ChecksThePackageAgainAtInstall) {
  UpdateRig rig;
  rig.publish_good();
  auto updater = rig.updater();
  auto ids = UpdateRig::fetch(*updater);
  ASSERT_TRUE(ids);
  const auto files = downloads_in(rig.dir.path());
  ASSERT_EQ(files.size(), 1u);
  // The stream closes at the end of the statement, so the extra bytes are on disk before install
  // reads the file. The signature that held at download no longer fits, and install must notice by
  // verifying again.
  std::ofstream(files[0], std::ios::binary | std::ios::app) << "appended";

  EXPECT_FALSE(updater->install(ids->first, ids->second));
  EXPECT_EQ(read(rig.program), "old program");
  EXPECT_FALSE(updater->install(ids->first + 100, ids->second));
}

TEST(Updater, KeepsOnlyTheNewestDownload) {
  UpdateRig rig;
  rig.publish_good();
  auto updater = rig.updater();
  auto first = UpdateRig::fetch(*updater);
  // Offers the same release again, yet the new download takes the place of the first one's file.
  auto second = UpdateRig::fetch(*updater);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(downloads_in(rig.dir.path()).size(), 1u);
  // The old pair is refused although its package had the same bytes. It is tried first to show
  // that a stale request leaves the newer download fit to install.
  EXPECT_FALSE(updater->install(first->first, first->second));
  EXPECT_TRUE(updater->install(second->first, second->second));
  EXPECT_TRUE(downloads_in(rig.dir.path()).empty());
}

TEST(Updater, RemovesADownloadThatWasNotInstalled) {
  UpdateRig rig;
  rig.publish_good();
  {
    // The inner block ends the updater's life while the rig, and with it the folder, stays for the
    // last check. Destroying the updater is what removes the file.
    auto updater = rig.updater();
    ASSERT_TRUE(UpdateRig::fetch(*updater));
    EXPECT_EQ(downloads_in(rig.dir.path()).size(), 1u);
  }
  EXPECT_TRUE(downloads_in(rig.dir.path()).empty());
}

}  // namespace
}  // namespace orvane::update

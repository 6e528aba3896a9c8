// The data directory: server.ini, the fence around database paths, network
// paths to this and other servers, and the mail box names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "server/DataDirectory.h"
#include "server/LocalStoreAccess.h"
#include "server/ServerIni.h"
#include "server/ServerNames.h"
#include "support/TempDataDir.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

TEST(ServerIniFile, ServerNameKeepsItsEqualsSigns) {
  ServerIni ini;
  ASSERT_EQ(ServerIni::Parse("ServerName=CN=Mail1/O=Example\n", &ini),
            Status());
  EXPECT_EQ(ini.serverName(), "CN=Mail1/O=Example");
}

TEST(ServerIniFile, ServersAndMailRulesInOrder) {
  ServerIni ini;
  ASSERT_EQ(ServerIni::Parse("ServerName=CN=Mail1/O=Example\n"
                             "[Servers]\n"
                             "Mail2/Example=../mail2\n"
                             "Mail3=/srv/mail3\n"
                             "[MailRules]\n"
                             "NoZip=@Contains(Subject; \".zip\")\n"
                             "Big=Size > 1000000 &\n"
                             "  Form = \"Memo\"\n"
                             "Third=SELECT @All\n",
                             &ini),
            Status());
  ASSERT_EQ(ini.servers().size(), 2u);
  EXPECT_EQ(ini.servers()[0].name, "Mail2/Example");
  EXPECT_EQ(ini.servers()[0].directory, "../mail2");
  ASSERT_EQ(ini.mailRules().size(), 3u);
  EXPECT_EQ(ini.mailRules()[0].name, "NoZip");
  EXPECT_EQ(ini.mailRules()[0].formula, "@Contains(Subject; \".zip\")");
  EXPECT_EQ(ini.mailRules()[1].formula, "Size > 1000000 & Form = \"Memo\"");
  EXPECT_EQ(ini.mailRules()[2].name, "Third");
  EXPECT_TRUE(ini.badLines().empty());
}

TEST(ServerIniFile, AnOverlongLineIsSkippedWholeAndReported) {
  ServerIni ini;
  const std::string longRule =
      "Long=Subject = \"" + std::string(250, 'x') + "\" | Evil=\"y\"";
  ASSERT_EQ(ServerIni::Parse("[MailRules]\nA=1\n" + longRule + "\nB=2\n", &ini),
            Status());
  ASSERT_EQ(ini.mailRules().size(), 2u);
  EXPECT_EQ(ini.mailRules()[1].name, "B");
  ASSERT_FALSE(ini.badLines().empty());
  EXPECT_EQ(ini.badLines().front(), 3);
}

TEST(ServerIniFile, APostgresPasswordIsNeverShown) {
  EXPECT_EQ(PrintableLocation("postgresql://vt:s3cr3t@db1:5432/vtscan"),
            "postgresql://vt:***@db1:5432/vtscan");
  EXPECT_EQ(
      PrintableLocation(
          "postgres:///vtscan?host=/run/pg&password=s3cr&sslmode=require"),
      "postgres:///vtscan?host=/run/pg&password=***&sslmode=require");
  // No password, a user alone, a folder: shown as written.
  for (const char* plain :
       {"postgresql://vt@db1/vtscan",
        "postgresql:///vtscan?host=/run/pg&user=vt", "/srv/mail2:with@signs"}) {
    EXPECT_EQ(PrintableLocation(plain), plain);
  }
}

TEST(ServerNamesMatch, CanonicalAbbreviatedAndCommonNames) {
  EXPECT_EQ(AbbreviateName("CN=Mail2/OU=Sales/O=Example/C=US"),
            "Mail2/Sales/Example/US");
  EXPECT_EQ(CommonName("CN=Mail2/O=Example"), "Mail2");
  EXPECT_TRUE(NameMatches("CN=Mail2/O=Example", "mail2/example"));
  EXPECT_TRUE(NameMatches("CN=Mail2/O=Example", "MAIL2"));
  EXPECT_TRUE(NameMatches("Mail2", "CN=Mail2/O=Example"));
  EXPECT_FALSE(NameMatches("CN=Mail2/O=Example", "Mail2/Other"));
  EXPECT_FALSE(NameMatches("CN=Mail2/O=Example", "Mail"));
  EXPECT_FALSE(NameMatches("", "Mail2"));
}

TEST(MailBoxNames, MailBoxAndNumberedMailBoxesInAnyCase) {
  EXPECT_TRUE(DataDirectory::IsMailBoxName("mail.box"));
  EXPECT_TRUE(DataDirectory::IsMailBoxName("MAIL2.BOX"));
  EXPECT_TRUE(DataDirectory::IsMailBoxName("mail10.box"));
  EXPECT_FALSE(DataDirectory::IsMailBoxName("mailx.box"));
  EXPECT_FALSE(DataDirectory::IsMailBoxName("mail.nsf"));
  EXPECT_FALSE(DataDirectory::IsMailBoxName("xmail.box"));
}

class PathFence : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = dir_.MakeServer();
    ASSERT_NE(server_, nullptr);
  }
  Status Open(const char* path) {
    DbHandle db;
    return server_->OpenDatabase(path, &db);
  }

  TempDataDir dir_;
  TempDataDir outside_{"CN=Elsewhere/O=Example"};
  std::unique_ptr<LocalNotesServices> server_;
};

TEST_F(PathFence, DotDotThatClimbsOutIsRefused) {
  for (const char* path : {"../x.nsf", "..\\x.nsf", "a/../../x.nsf",
                           "Veltrane\\..\\..\\x.nsf", "\\..\\x.nsf"}) {
    EXPECT_EQ(Open(path).code(), err::kPathOutsideData) << path;
    EXPECT_EQ(server_->CreateDatabase(path, 0, false).code(),
              err::kPathOutsideData)
        << path;
  }
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "x.nsf"));
}

TEST_F(PathFence, AbsolutePathOutsideIsRefused) {
  const std::string elsewhere = (outside_.path() / "x.nsf").string();
  EXPECT_EQ(server_->CreateDatabase(elsewhere.c_str(), 0, false).code(),
            err::kPathOutsideData);
  EXPECT_FALSE(fs::exists(outside_.path() / "x.nsf"));
  EXPECT_EQ(Open("/usr/lib/x.nsf").code(), err::kPathOutsideData);
  EXPECT_EQ(Open("C:\\Notes\\Data\\x.nsf").code(), err::kPathOutsideData);
}

TEST_F(PathFence, LinkLeadingOutIsRefused) {
  fs::create_directory_symlink(outside_.path(), dir_.File("out"));
  fs::create_symlink(outside_.path() / "target.nsf", dir_.File("file.nsf"));
  EXPECT_EQ(server_->CreateDatabase("out/x.nsf", 0, false).code(),
            err::kPathOutsideData);
  EXPECT_FALSE(fs::exists(outside_.path() / "x.nsf"));
  EXPECT_EQ(Open("out\\x.nsf").code(), err::kPathOutsideData);
  EXPECT_EQ(Open("file.nsf").code(), err::kPathOutsideData);
  EXPECT_EQ(server_->CreateDatabase("file.nsf", 0, false).code(),
            err::kPathOutsideData);
  EXPECT_FALSE(fs::exists(outside_.path() / "target.nsf"));
}

TEST_F(PathFence, LinkStayingInsideIsFollowed) {
  ASSERT_EQ(server_->CreateDatabase("real/a.nsf", 0, false), Status());
  fs::create_directory_symlink(dir_.File("real"), dir_.File("alias"));
  EXPECT_EQ(Open("alias/a.nsf"), Status());
}

TEST_F(PathFence, LeadingSeparatorMeansTheDataDirectory) {
  ASSERT_EQ(server_->CreateDatabase("\\Veltrane\\a.nsf", 0, false), Status());
  EXPECT_TRUE(fs::exists(dir_.File("Veltrane/a.nsf")));
  EXPECT_EQ(Open("/Veltrane/a.nsf"), Status());
  EXPECT_EQ(Open("Veltrane/./a.nsf"), Status());
  const std::string absolute = dir_.File("Veltrane/a.nsf").string();
  EXPECT_EQ(Open(absolute.c_str()), Status());
}

TEST_F(PathFence, EmptyPathOrTheRootItselfIsAnInvalidArgument) {
  EXPECT_EQ(Open("").code(), err::kInvalidArgument);
  EXPECT_EQ(Open("/").code(), err::kInvalidArgument);
  EXPECT_EQ(Open("a/..").code(), err::kInvalidArgument);
  DbHandle db;
  EXPECT_EQ(server_->OpenDatabase(nullptr, &db).code(), err::kInvalidArgument);
}

TEST(ServerStart, MissingDirectoryOrServerIniIsReported) {
  TempDataDir dir;
  fs::remove(dir.File("server.ini"));
  LocalNotesServices noIni({dir.path(), nullptr, false});
  EXPECT_EQ(noIni.Start().code(), err::kNoDataDirectory);
  DbHandle db;
  EXPECT_EQ(noIni.OpenDatabase("a.nsf", &db).code(), err::kNoDataDirectory);

  LocalNotesServices noDir({dir.path() / "nowhere", nullptr, false});
  EXPECT_EQ(noDir.Start().code(), err::kNoDataDirectory);
}

TEST(ServerStart, ServerIdNameComesFromServerIni) {
  TempDataDir dir("CN=Mail7/O=Example");
  auto server = dir.MakeServer();
  char name[257];
  ASSERT_EQ(server->GetServerIdName(name), Status());
  EXPECT_STREQ(name, "CN=Mail7/O=Example");
  char tiny[4];
  EXPECT_EQ(server->GetServerIdName(tiny).code(), err::kBufferTooSmall);

  dir.WriteIni("[Servers]\n");
  server = dir.MakeServer();
  EXPECT_NE(server->GetServerIdName(name), Status());
  EXPECT_STREQ(name, "");
}

class NetworkPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    dir1_.WriteIni("ServerName=CN=Mail1/O=Example\n[Servers]\nMail2/Example=" +
                   dir2_.path().string() + "\n");
    server1_ = dir1_.MakeServer();
    server2_ = dir2_.MakeServer();
    ASSERT_NE(server1_, nullptr);
    ASSERT_NE(server2_, nullptr);
    ASSERT_EQ(server2_->CreateDatabase("there.nsf", 0, false), Status());
    ASSERT_EQ(server1_->CreateDatabase("here.nsf", 0, false), Status());
  }

  TempDataDir dir1_;
  TempDataDir dir2_{"CN=Mail2/O=Example"};
  std::unique_ptr<LocalNotesServices> server1_;
  std::unique_ptr<LocalNotesServices> server2_;
};

TEST_F(NetworkPaths, ConstructNetPathJoinsServerAndFile) {
  char path[260];
  ASSERT_EQ(server1_->ConstructNetPath(nullptr, "CN=Mail2/O=Example",
                                       "there.nsf", path),
            Status());
  EXPECT_STREQ(path, "CN=Mail2/O=Example!!there.nsf");
  ASSERT_EQ(server1_->ConstructNetPath(nullptr, "", "here.nsf", path),
            Status());
  EXPECT_STREQ(path, "here.nsf");
  char small[8];
  EXPECT_EQ(
      server1_->ConstructNetPath(nullptr, "Mail2", "there.nsf", small).code(),
      err::kBufferTooSmall);
}

TEST_F(NetworkPaths, OtherServerByAnySpellingOpensItsDirectory) {
  for (const char* path : {"CN=Mail2/O=Example!!there.nsf",
                           "mail2/example!!there.nsf", "Mail2!!there.nsf"}) {
    DbHandle db;
    EXPECT_EQ(server1_->OpenDatabase(path, &db), Status()) << path;
    EXPECT_EQ(LocalStoreAccess::Database(*server1_, db)->file(),
              fs::canonical(dir2_.File("there.nsf")))
        << path;
  }
  DbHandle db;
  EXPECT_EQ(server1_->OpenDatabase("CN=Mail2/O=Example!!here.nsf", &db).value(),
            0x0103);
}

TEST_F(NetworkPaths, ThisServerByNameIsLocal) {
  for (const char* path :
       {"CN=Mail1/O=Example!!here.nsf", "cn=mail1/o=example!!here.nsf",
        "Mail1/Example!!here.nsf", "!!here.nsf"}) {
    DbHandle db;
    EXPECT_EQ(server1_->OpenDatabase(path, &db), Status()) << path;
  }
}

TEST_F(NetworkPaths, UnknownServerIsNotFound) {
  DbHandle db;
  EXPECT_EQ(server1_->OpenDatabase("CN=Mail9/O=Example!!there.nsf", &db).code(),
            err::kServerNotFound);
  EXPECT_EQ(server2_->OpenDatabase("CN=Mail1/O=Example!!here.nsf", &db).code(),
            err::kServerNotFound)
      << "Mail2 has no [Servers] entry for Mail1";
}

TEST_F(NetworkPaths, OtherServersDirectoryIsFencedToo) {
  DbHandle db;
  EXPECT_EQ(server1_->OpenDatabase("Mail2!!../x.nsf", &db).code(),
            err::kPathOutsideData);
}

TEST_F(NetworkPaths, RelativeDirectoryIsRelativeToThisDataDirectory) {
  fs::create_directory(dir1_.File("peers"));
  const fs::path peer = dir1_.File("peers/mail3");
  fs::create_directory(peer);
  dir1_.WriteIni(
      "ServerName=CN=Mail1/O=Example\n[Servers]\nMail3=peers/mail3\n");
  server1_ = dir1_.MakeServer();
  ASSERT_EQ(server1_->CreateDatabase("CN=Mail3/O=Example!!db3.nsf", 0, false),
            Status());
  EXPECT_TRUE(fs::exists(peer / "db3.nsf"));
}

}  // namespace
}  // namespace vt

#include "platform/process/unattended_socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace vesk::platform::process {
namespace {

using vesk::testing::TempDir;

// A listening socket at `path`, bound by this process (so its owner is
// this test's user, who stands for root).
fd::UniqueFd listen_at(const std::filesystem::path& path) {
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(::listen(s.get(), 4), 0);
  return s;
}

class UnattendedSocketPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
  }

  TempDir dir;
  std::filesystem::path folder = dir.path() / "host" / "socket";
  UnattendedSocketPlace place{folder / "unattended.socket", ::geteuid()};
  std::filesystem::path in_door = place.door() / kUnattendedDoorName;
};

// Handed and taken, the socket's only name besides its own is gone, and the
// process that took it connects through what it holds, even once the
// socket's own name no longer leads to it.
TEST_F(UnattendedSocketPlaces, TakenFromTheDoorItIsReachedThroughWhatIsHeldAlone) {
  const fd::UniqueFd listener = listen_at(place.socket);
  Result<bool> handed = hand_unattended_socket(place);
  ASSERT_TRUE(handed.ok()) << handed.error().message();
  EXPECT_TRUE(*handed);
  ASSERT_TRUE(std::filesystem::is_socket(in_door));
  // The door beside the socket's folder, which its group (the socket's)
  // passes through; the socket's folder stays its owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat(place.home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  ASSERT_EQ(::stat(place.door().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0730u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::optional<HeldUnattendedSocket> held = HeldUnattendedSocket::take(place);
  ASSERT_TRUE(held);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(in_door)));
  EXPECT_EQ(held->shown(), place.socket);
  std::filesystem::rename(folder, dir.path() / "moved");
  Result<fd::UniqueFd> connected = held->connect();
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  EXPECT_TRUE(fd::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
  // Taken once: the door is empty for anyone after.
  EXPECT_FALSE(HeldUnattendedSocket::take(place));
}

// A socket that is not there (its unit stopped) leaves the door empty, and
// whatever an earlier start left in it goes.
TEST_F(UnattendedSocketPlaces, WithoutTheSocketTheDoorIsEmptied) {
  std::filesystem::create_directories(place.door());
  const fd::UniqueFd planted = listen_at(in_door);
  Result<bool> handed = hand_unattended_socket(place);
  ASSERT_TRUE(handed.ok()) << handed.error().message();
  EXPECT_FALSE(*handed);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(in_door)));
  EXPECT_FALSE(HeldUnattendedSocket::take(place));
  std::filesystem::remove_all(place.door());
  EXPECT_FALSE(HeldUnattendedSocket::take(place)) << "no door, nothing handed";
}

// Nothing is linked from a folder others may enter or for a socket of
// another owner's; a name in the door that is not the owner's socket is
// removed and refused at each connection, never used.
TEST_F(UnattendedSocketPlaces, WhatOthersMayReachOrMadeIsNeitherHandedNorUsed) {
  const fd::UniqueFd listener = listen_at(place.socket);
  ::chmod(folder.c_str(), 0710);
  Result<bool> open_folder = hand_unattended_socket(place);
  ASSERT_FALSE(open_folder.ok());
  EXPECT_NE(open_folder.error().message().find("is not a folder only its owner"), std::string::npos)
      << open_folder.error().message();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(in_door)));
  ::chmod(folder.c_str(), 0700);
  // Nor below a folder others may change (they could put another socket
  // or door there).
  ::chmod(place.home().c_str(), 0770);
  Result<bool> open_home = hand_unattended_socket(place);
  ASSERT_FALSE(open_home.ok());
  EXPECT_NE(open_home.error().message().find("is not a folder only its owner"), std::string::npos)
      << open_home.error().message();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(in_door)));
  ::chmod(place.home().c_str(), 0700);

  UnattendedSocketPlace others = place;
  others.owner = place.owner + 1;
  std::filesystem::create_directories(place.door());
  for (const std::filesystem::path& p : {place.home(), folder, place.door()}) {
    ::chown(p.c_str(), others.owner, static_cast<gid_t>(-1));
  }
  Result<bool> not_theirs = hand_unattended_socket(others);
  for (const std::filesystem::path& p : {place.home(), folder, place.door()}) {
    ::chown(p.c_str(), place.owner, static_cast<gid_t>(-1));
  }
  if (::geteuid() == 0) {
    ASSERT_FALSE(not_theirs.ok());
    EXPECT_NE(not_theirs.error().message().find("is not a socket of uid"), std::string::npos)
        << not_theirs.error().message();
  }

  // A socket the agent's user bound in the door itself.
  std::filesystem::create_directories(place.door());
  const fd::UniqueFd planted = listen_at(in_door);
  std::optional<HeldUnattendedSocket> held = HeldUnattendedSocket::take(others);
  ASSERT_TRUE(held);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(in_door)));
  Result<fd::UniqueFd> connected = held->connect();
  ASSERT_FALSE(connected.ok());
  EXPECT_NE(connected.error().message().find("is not a socket of uid"), std::string::npos)
      << connected.error().message();
}

// The door's group may put anything at the name the socket is handed by
// while the agent runs (what the agent starts runs as its user): whatever
// it is, root's next step removes it as itself, a link never followed,
// and hands the socket; the agent, handed it before that step, refuses it
// and uses nothing it finds.
TEST_F(UnattendedSocketPlaces, WhateverTheGroupPutsAtTheDoorsNameGoesAndTheSocketIsHanded) {
  const fd::UniqueFd listener = listen_at(place.socket);
  const std::filesystem::path outside = dir.path() / "outside";
  std::filesystem::create_directories(outside / "kept");
  const struct {
    const char* planted;
    void (*plant)(const std::filesystem::path& at, const std::filesystem::path& outside);
  } cases[] = {
      {"a filled folder",
       [](const std::filesystem::path& at, const std::filesystem::path& outside) {
         std::filesystem::create_directories(at / "a" / "b");
         std::filesystem::create_directory_symlink(outside, at / "a" / "link");
         ::mkfifo((at / "a" / "b" / "fifo").c_str(), 0600);
       }},
      {"a link to a folder",
       [](const std::filesystem::path& at, const std::filesystem::path& outside) {
         std::filesystem::create_directory_symlink(outside, at);
       }},
      {"a fifo", [](const std::filesystem::path& at, const std::filesystem::path&) { ::mkfifo(at.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    std::filesystem::create_directories(place.door());
    c.plant(in_door, outside);
    std::optional<HeldUnattendedSocket> found = HeldUnattendedSocket::take(place);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->connect().ok());
    std::filesystem::remove_all(in_door);
    c.plant(in_door, outside);

    Result<bool> handed = hand_unattended_socket(place);
    ASSERT_TRUE(handed.ok()) << handed.error().message();
    EXPECT_TRUE(*handed);
    EXPECT_TRUE(std::filesystem::is_socket(std::filesystem::symlink_status(in_door)));
    EXPECT_TRUE(std::filesystem::is_directory(outside / "kept")) << "a link was followed";
    std::optional<HeldUnattendedSocket> held = HeldUnattendedSocket::take(place);
    ASSERT_TRUE(held);
    Result<fd::UniqueFd> connected = held->connect();
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    EXPECT_TRUE(fd::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
  }
}

// The socket's state, named: one no longer listening (its unit stopped or
// started again) is told apart.
TEST_F(UnattendedSocketPlaces, ASocketNoLongerListeningIsNamedSo) {
  fd::UniqueFd listener = listen_at(place.socket);
  ASSERT_TRUE(hand_unattended_socket(place).ok());
  std::optional<HeldUnattendedSocket> held = HeldUnattendedSocket::take(place);
  ASSERT_TRUE(held);
  listener.reset();
  Result<fd::UniqueFd> connected = held->connect();
  ASSERT_FALSE(connected.ok());
  EXPECT_NE(connected.error().message().find("the socket is not listening"), std::string::npos)
      << connected.error().message();
}

}  // namespace
}  // namespace vesk::platform::process

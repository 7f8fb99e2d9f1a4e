// Needs root: children drop to other user ids and talk to the socket.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "daemon/api/api.h"

namespace tavren::api {
namespace {

// Exit status of a child that connects as `uid` and sends GET /health: 0 answered, 1 closed unanswered.
int ProbeAs(uid_t uid, const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    // A refused peer may find the socket already closed when it writes. Ignoring SIGPIPE lets the
    // child go on to read and exit 1 instead of dying by a signal, which the parent would report
    // as 9.
    signal(SIGPIPE, SIG_IGN);
    // The group is changed first, because a process that has given up root can no longer set its
    // gid.
    if (uid != 0 && (setgid(65534) != 0 || setuid(uid) != 0)) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) _exit(2);
    const char req[] = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    (void)!write(fd, req, sizeof req - 1);
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    _exit(n > 0 && std::strstr(buf, "200 OK") ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 9 marks a child ended by a signal, apart from the child's own 2 (connect failed) and 3
  // (identity change failed).
  return WIFEXITED(status) ? WEXITSTATUS(status) : 9;
}

TEST(PeerCredentials, OnlyRootOwnAndRegularUsersAreServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto dir = std::filesystem::temp_directory_path() / ("tavren-peercred-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Children running under other uids need search permission on the directory to reach the socket
  // in it.
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  std::string path = (dir / "api.sock").string();
  {
    API api("", path);
    ASSERT_TRUE(api.Start().ok());
    chmod(path.c_str(), 0666);  // let every test user reach the peer check itself
    // 499/500 and 65533/65534 straddle the two edges of the served uid range; 0 is served as root.
    struct {
      uid_t uid;
      int want;
    } cases[] = {{0, 0}, {500, 0}, {501, 0}, {65533, 0}, {499, 1}, {65534, 1}};
    for (const auto& c : cases) EXPECT_EQ(ProbeAs(c.uid, path), c.want) << "uid " << c.uid;
  }
  std::filesystem::remove_all(dir);
}

TEST(SocketGroup, MissingGroupFallsBackToStaffOrOpenMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto dir = std::filesystem::temp_directory_path() / ("tavren-group-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "api.sock").string();
  setenv("TAVREN_SOCKET_GROUP", "no-such-group-tavren", 1);
  {
    API api("", path);
    ASSERT_TRUE(api.Start().ok());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    bool has_candidate = getgrnam("staff") || getgrnam("admin") || getgrnam("wheel") || getgrnam("sudo");
    // With the named group missing, one existing group out of these four is enough for mode 0660;
    // a host with none of them gets 0666.
    EXPECT_EQ(st.st_mode & 0777, has_candidate ? 0660u : 0666u);
    // Where staff exists it must win over the other three, so the gid is checked only then.
    if (getgrnam("staff")) {
      EXPECT_EQ(st.st_gid, getgrnam("staff")->gr_gid);
    }
    EXPECT_EQ(st.st_uid, 0u);
  }
  unsetenv("TAVREN_SOCKET_GROUP");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavren::api

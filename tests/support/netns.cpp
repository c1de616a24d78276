// The namespace is held by a shell that set up the links and then waits on its stdin.
#include "support/netns.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace kelto::testing {

namespace {

constexpr const char* kSetup =
    "set -e; ip link set lo up; ip link add v0 type veth peer name v1; ip addr add 10.9.8.7/24 dev v0; "
    "ip link set v0 up; ip link set v1 up; echo ready; exec cat >/dev/null";

}  // namespace

Result<std::unique_ptr<NetNamespace>> NetNamespace::create() {
  ProcessOptions po;
  po.argv = {"unshare", "-rn", "sh", "-c", kSetup};
  po.stdinMode = StdioMode::kPipe;
  po.stdoutMode = StdioMode::kPipe;
  po.stderrMode = StdioMode::kPipe;
  auto holder = TRY(Process::spawn(po));
  auto ctx = withTimeout(Context::background(), std::chrono::seconds(10));
  auto line = holder.readLine(ctx.ctx, Stream::kStdout, 1024);
  if (!line || !*line || **line != "ready") {
    std::string why;
    std::array<char, 512> buf{};
    if (auto n = holder.read(ctx.ctx, Stream::kStderr, buf.data(), buf.size()); n) why.assign(buf.data(), *n);
    holder.killGroup();
    return failf("network namespace set-up failed: {}", why);
  }
  std::unique_ptr<NetNamespace> ns(new NetNamespace(std::move(holder)));
  ns->nsFd_ =
      ::open(("/proc/" + std::to_string(ns->holder_.pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (ns->nsFd_ < 0) return failf("open the namespace: {}", std::strerror(errno));
  return ns;
}

NetNamespace::~NetNamespace() {
  leave();
  if (nsFd_ >= 0) ::close(nsFd_);
  holder_.closeStdin();
  holder_.killGroup();
}

Status NetNamespace::enter() {
  if (hostFd_ >= 0) return {};
  int host = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (host < 0) return failf("open the thread's namespace: {}", std::strerror(errno));
  if (::setns(nsFd_, CLONE_NEWNET) != 0) {
    int err = errno;
    ::close(host);
    return failf("enter the namespace: {}", std::strerror(err));
  }
  hostFd_ = host;
  return {};
}

void NetNamespace::leave() {
  if (hostFd_ < 0) return;
  (void)::setns(hostFd_, CLONE_NEWNET);  // back home; nothing sensible to do when it fails
  ::close(hostFd_);
  hostFd_ = -1;
}

Result<std::string> NetNamespace::run(std::vector<std::string> argv) const {
  CommandOptions co;
  co.process.argv = {"nsenter", "--net=/proc/" + std::to_string(holder_.pid()) + "/ns/net", "--"};
  co.process.argv.insert(co.process.argv.end(), argv.begin(), argv.end());
  auto ctx = withTimeout(Context::background(), std::chrono::seconds(30));
  auto r = TRY(runCommand(ctx.ctx, std::move(co)));
  if (!r.status.success()) return failf("{}: {} {}", argv.front(), r.status.describe(), r.stderrText);
  return r.stdoutText;
}

}  // namespace kelto::testing

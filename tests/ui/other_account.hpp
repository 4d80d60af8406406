// A second local account for the tests of what another user of this
// computer can reach: made with useradd when the test starts (as root) and
// removed with userdel when it ends, and a client that connects as that
// account from a child process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace morvek::test {

class otherAccount {
 public:
  // Makes the account; check made() before use.
  otherAccount();
  ~otherAccount();
  otherAccount(const otherAccount&) = delete;
  otherAccount& operator=(const otherAccount&) = delete;

  // Why the account could not be made ("" when it was).
  const std::string& why() const { return why_; }
  bool made() const { return why_.empty(); }
  uid_t uid() const { return uid_; }

  // Connects to 127.0.0.1:`port` as this account (in a child process, so
  // the connection's socket is this account's), sends `request` and returns
  // what came back within `limitMs` (up to the end of the answer's header
  // and a little more); empty when the connection was closed unanswered.
  // Nothing when the child could not take the account or connect.
  std::optional<std::string> ask(unsigned short port, const std::string& request,
                                 int limitMs = 3000) const;

  // The same with a socket that connects and then waits, without sending,
  // until the parent has looked at the connection: the child holds it open
  // for `holdMs` and then ends. Returns the child's pid (0 on failure);
  // reap it with finish().
  pid_t connectAndHold(unsigned short port, int holdMs) const;
  static void finish(pid_t child);

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string why_;
};

}  // namespace morvek::test

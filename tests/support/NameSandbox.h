// Running a test with a name service of its own: the test program runs the
// test again in network and mount namespaces of its own, where the loopback
// interface (all of 127.0.0.0/8) is the only network, /etc/hosts holds the
// lines the test gives, and /etc/resolv.conf names a DNS server on
// 127.0.0.1 of the test's own: one that reads every query and answers none,
// or one that answers for one name with addresses in turn. Needs the right
// to make namespaces (root).
#pragma once

#include <string>
#include <vector>

namespace kelm::test {

struct TNameService {
    // Lines of the hosts file after localhost's ("127.0.0.2 kelm-db.test").
    std::string Hosts;
    // The name the DNS server answers for, with these IPv4 addresses in the
    // order of its first answer; each later answer for the name starts one
    // address further on (round robin), and it knows no other name. Without
    // a name the DNS server answers nothing at all.
    std::string Name;
    std::vector<std::string> Addresses;
};

// In the test body, first thing:
//   if (!InNameSandbox(Service)) { RunInNameSandbox(); return; }
// RunInNameSandbox runs the current test again in the sandbox and fails
// when it fails there (its output and its printed figures are passed on),
// or skips the test when no namespaces can be made. In the sandbox,
// InNameSandbox sets the sandbox up for Service on its first call and is
// true.
bool InNameSandbox(const TNameService &Service = {});
void RunInNameSandbox();

} // namespace kelm::test

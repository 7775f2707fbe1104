// Running a test where the name service never answers: the test program runs
// the test again in network and mount namespaces of its own, where
// /etc/resolv.conf names a server on the loopback interface that reads every
// query and answers none. Needs the right to make namespaces (root).
#pragma once

namespace kelm::test {

// In the test body, first thing:
//   if (!InDeadNameServerSandbox()) { RunInDeadNameServerSandbox(); return; }
// RunInDeadNameServerSandbox runs the current test again in the sandbox and
// fails when it fails there (its output is passed on), or skips the test
// when no namespaces can be made. In the sandbox, InDeadNameServerSandbox
// sets the sandbox up on its first call and is true.
bool InDeadNameServerSandbox();
void RunInDeadNameServerSandbox();

} // namespace kelm::test

// What with-fbserver.sh gives a Windows test program: the databases on its
// loopback server (KELM_TEST_DEMO_DB, KELM_TEST_ROWS_DB, KELM_TEST_SLOW_DB,
// KELM_TEST_BUSY_DB), reached with one user, and the control folder through
// which the program has the server killed and started again.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/TestData.h"

namespace kelm::wintest {

// The value of the environment variable Name; throws std::runtime_error,
// which fails the test, when it is not set.
std::string Env(const char *Name);

// The "[DB]" section for the database at Url on the test server. DBTime,
// DBLang and Protocol are left out: the module writes their defaults back.
kelm::test::TDBSection ServerDatabase(const std::string &Url);
// Its text as a Windows editor writes it, each line ended with CR LF.
std::string SettingsFor(const std::string &Url);

// The database URL Url ("inet://127.0.0.1:PORT/path") with the port Port
// instead, and the port of Url.
std::string WithPort(const std::string &Url, uint16_t Port);
uint16_t PortOf(const std::string &Url);

// Asks with-fbserver.sh for Action ("kill" or "start") through the control
// folder KELM_TEST_SERVER_CONTROL, and waits until it has been done: the
// file it creates there is gone. Fails at once, with the end of the server's
// log, when with-fbserver.sh could not do it (it wrote Action.failed).
::testing::AssertionResult ServerControl(const char *Action);

} // namespace kelm::wintest

// Which connections stay on this machine, from what libpq says of one once it is made: the
// host as given (a name, an address literal, a Unix-domain socket's folder) and the address it
// reached. Only the others are warned of when unencrypted.
#include <gtest/gtest.h>

#include "plugins/postgres/transport.h"

namespace postgres_test {
namespace {

using postgres_source::stays_on_machine;

TEST(TransportTest, SocketsAndLoopbackStayOnTheMachineEverythingElseLeavesIt)
{
    struct Case {
        const char* host;
        const char* address;
        bool stays;
    };
    const Case cases[] = {
        // Unix-domain sockets: their folder (Linux, Windows) or an abstract name.
        {"/var/run/postgresql", "", true},
        {"/tmp/cfpg.x/socket", "", true},
        {"@abstract", "", true},
        {"C:\\Users\\station\\sockets", "", true},
        {"D:/sockets", "", true},
        // Loopback, by the address reached or, without one, by the literal or the name.
        {"127.0.0.1", "127.0.0.1", true},
        {"localhost", "127.0.0.1", true},
        {"localhost", "::1", true},
        {"db.plant.example", "127.0.1.1", true},  // a name the hosts file points at this machine
        {"127.255.255.254", "", true},
        {"::1", "", true},
        {"[::1]", "", true},
        {"0:0:0:0:0:0:0:1", "", true},
        {"::ffff:127.0.0.1", "", true},
        {"0::FFFF:127.1.2.3", "", true},
        {"::1%lo", "", true},
        {"localhost", "", true},
        {"LocalHost.", "", true},
        // Everything else, names that resolve to this machine's network address included.
        {"db.plant.example", "192.0.2.10", false},
        {"192.0.2.2", "192.0.2.2", false},
        {"localhost", "10.1.2.3", false},  // the address reached decides, not the name
        {"127.0.0.1.example", "", false},
        {"localhost.example", "", false},
        {"mylocalhost", "", false},
        {"db.plant.example", "", false},
        {"10.0.0.1", "", false},
        {"128.0.0.1", "", false},
        {"::2", "", false},
        {"::ffff:10.0.0.1", "", false},
        {"fe80::1", "", false},
        {"2001:db8::1", "", false},
        {"1::", "", false},
        {"", "", false},
        // Malformed literals are no loopback.
        {"127.0.0.256", "", false},
        {"127.0.0", "", false},
        {"127.0.0.1.", "", false},
        {"127..0.1", "", false},
        {"::1::", "", false},
        {"1:2:3:4:5:6:7:8:9", "", false},
        {":::1", "", false},
        {"::12345", "", false},
        {"::1:", "", false},
        {"0:0:0:0:0:0:0:0:1", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("host \"") + c.host + "\", address \"" + c.address + "\"");
        EXPECT_EQ(stays_on_machine(c.host, c.address), c.stays);
    }
}

}  // namespace
}  // namespace postgres_test

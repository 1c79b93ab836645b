// The service as the host runs it: the real binary inside the sandbox, driven by curl and raw
// socket clients, with the program log read back.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

using zerun_test::Sandbox;
using zerun_test::SandboxRun;

namespace {

// Shell functions every script starts with: the binary, a service started in the background and
// waited for until it answers, and its end when the script ends.
std::string prelude()
{
    // start_service tries up to 400 times with a pause of 0.025 seconds, so it waits about ten
    // seconds before giving up. Any HTTP answer counts as started, even a 404, because curl is not
    // told to fail on it. stop_service kills with signal 9, which leaves the socket file behind,
    // so a second start in the same script also has to cope with an old socket. The scripts say
    // /var/run and the Python clients /run; both lead to the same socket.
    return "ZS='" + zerun_test::zerun_binary() + R"SH('
SOCK=/var/run/zerun-server.sock
SVC=
start_service() { # [WRAPPER ARG...]: a command the service runs under, such as prlimit
    "$@" "$ZS" service >>/run/sandbox/service.out 2>&1 &
    SVC=$!
    for i in $(seq 400); do
        curl -s -o /dev/null --unix-socket $SOCK http://localhost/ 2>/dev/null && return 0
        sleep 0.025
    done
    echo "service did not start" >&2; cat /run/sandbox/service.out >&2; return 1
}
stop_service() { [ -n "$SVC" ] && kill -9 $SVC 2>/dev/null; wait $SVC 2>/dev/null; SVC=; true; }
trap stop_service EXIT
)SH";
}

// "name|a|b" lines of a script's output, by name.
std::map<std::string, std::vector<std::string>> rows(const std::string& out)
{
    // A line "root|404|" becomes m["root"] = {"404", ""}: the empty last field is kept, which lets
    // a test tell an empty body from a missing one. Lines without a bar are skipped, and of two
    // lines with the same name the later one wins.
    std::map<std::string, std::vector<std::string>> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Each turn takes the text up to the next bar and moves start past it; what follows the
        // last bar is added after the loop.
        for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
            fields.push_back(line.substr(start, bar - start));
        fields.push_back(line.substr(start));
        if (fields.size() > 1)
            m[fields[0]] = std::vector<std::string>(fields.begin() + 1, fields.end());
    }
    return m;
}

// The complete answer to an accepted entry, compared byte for byte, so a change in the order of
// the keys counts as a change.
const std::string OK_BODY = R"({"success":true,"message":null,"data":{"recorded":true}})";

} // namespace

// One running service gets a long list of requests, and the script prints a row with the status
// and body of each. The table below is matched by name, and the log is then counted to see that
// accepted requests left a record and refused ones did not.
TEST(ServiceApi, AnswersEveryRequestAsCurlSeesIt)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // Bodies of exactly the limit and one byte more, valid JSON both.
    auto sized = [](std::size_t n) {
        std::string head = R"({"level":"info","caller":"big","message":")";
        // The 2 stands for the closing quote and brace. The head is 42 bytes long, so for n =
        // 2097152 the message gets 2097108 letters and the whole body has exactly n bytes.
        return head + std::string(n - head.size() - 2, 'x') + "\"}";
    };
    // 2097152 bytes are 2 MiB, the largest body accepted; one byte more must give 413.
    box.write_state_file("limit.json", sized(2097152));
    box.write_state_file("over.json", sized(2097153));
    // Larger than the limit and of the wrong media type at once, to show which of the two is
    // reported: the table expects 415, not 413.
    box.write_state_file("big.txt", std::string(3 * 1024 * 1024, 't'));
    // The zero byte is added as a character of its own, because one inside a plain string literal
    // would end the text there. A parser that stops at it would see a valid entry, so both files
    // must be refused with 400.
    box.write_state_file("nul.json", std::string(R"({"level":"info","caller":"c","message":"m"})") + '\0' + "GARBAGE");
    box.write_state_file("nul_end.json", std::string(R"({"level":"info","caller":"c","message":"m"})") + '\0');
    // Line breaks are removed from each body so that a row stays on one line. A header given with
    // nothing after its colon, such as 'Host:' or 'Expect:', makes curl leave that header out. The
    // files go out with --data-binary, which sends their bytes unchanged. The counts at the end
    // are taken from the log after all requests have been answered.
    SandboxRun r = box.run(prelude() + R"SH(
set -u
start_service
J='Content-Type: application/json'
row() { # name, then curl arguments; prints name|status|body
    name=$1; shift
    code=$(curl -s -o /run/sandbox/body -w '%{http_code}' --unix-socket $SOCK "$@")
    echo "$name|$code|$(tr -d '\n' </run/sandbox/body)"
}
row ok -H 'Content-Type: application/json; charset=utf-8' -d '{"level":"error","caller":"backup","message":"disk full"}' -D /run/sandbox/ok.head http://localhost/log
row plus_json -H 'Content-Type: application/vnd.zerun+json' -d '{"level":"info","caller":"c","message":"m"}' http://localhost/log
row upper_case -H 'Content-Type: Application/JSON' -d '{"level":"info","caller":"c","message":"m"}' http://localhost/log
row array -H "$J" -d '["warning","cron","nightly run"]' http://localhost/log
row extra_key -H "$J" -d '{"level":"info","caller":"c","message":"m","more":[1,2]}' http://localhost/log
row absolute_form -H "$J" -d '{"level":"info","caller":"c","message":"abs"}' --request-target http://localhost/log http://localhost/log
row no_host -H 'Host:' -H "$J" -d '{"level":"info","caller":"c","message":"nohost"}' http://localhost/log
row query -H "$J" -d '{"level":"info","caller":"c","message":"q"}' 'http://localhost/log?x=1'
row http10 -0 -H "$J" -d '{"level":"info","caller":"c","message":"old"}' http://localhost/log
row no_type -H 'Content-Type:' -d '{"level":"info","caller":"c","message":"m"}' http://localhost/log
row text_plain -H 'Content-Type: text/plain' -d '{"level":"info","caller":"c","message":"m"}' http://localhost/log
row json_prefix -H 'Content-Type: application/jsonx' -d '{"level":"info","caller":"c","message":"m"}' http://localhost/log
row text_plain_big -H 'Content-Type: text/plain' --data-binary @/run/sandbox/big.txt http://localhost/log
row not_json -H "$J" -d 'level=info' http://localhost/log
row trailing -H "$J" -d '{"level":"info","caller":"c","message":"m"} x' http://localhost/log
row nul_garbage -H "$J" --data-binary @/run/sandbox/nul.json http://localhost/log
row nul_end -H "$J" --data-binary @/run/sandbox/nul_end.json http://localhost/log
row empty -H "$J" -d '' http://localhost/log
row missing_key -H "$J" -d '{"level":"info","caller":"c"}' http://localhost/log
row not_string -H "$J" -d '{"level":"info","caller":7,"message":"m"}' http://localhost/log
row twice -H "$J" -d '{"level":"info","level":"error","caller":"c","message":"m"}' http://localhost/log
row two_strings -H "$J" -d '["info","c"]' http://localhost/log
row scalar -H "$J" -d '"info"' http://localhost/log
row get http://localhost/log
row head -I http://localhost/log
row put -X PUT -H "$J" -d '{}' http://localhost/log
row logs -H "$J" -d '{"level":"info","caller":"c","message":"m"}' http://localhost/logs
row slash -H "$J" -d '{"level":"info","caller":"c","message":"m"}' http://localhost/log/
row encoded -H "$J" -d '{"level":"info","caller":"c","message":"m"}' http://localhost/%6Cog
row root http://localhost/
row limit -H "$J" --data-binary @/run/sandbox/limit.json http://localhost/log
row over -H "$J" --data-binary @/run/sandbox/over.json http://localhost/log
row over_no_expect -H "$J" -H 'Expect:' --data-binary @/run/sandbox/over.json http://localhost/log
row over_chunked -H "$J" -H 'Transfer-Encoding: chunked' --data-binary @/run/sandbox/over.json http://localhost/log
row limit_chunked -H "$J" -H 'Transfer-Encoding: chunked' --data-binary @/run/sandbox/limit.json http://localhost/log
echo "okhead|$(tr -d '\r' </run/sandbox/ok.head | tr '\n' '~')"
echo "logged|$(grep -c '' /var/log/zerun/zerun.log)"
grep -F '[ERROR] backup: disk full' /var/log/zerun/zerun.log | sed 's/^/errorline|/'
echo "big_lines|$(grep -c 'big: xxxx' /var/log/zerun/zerun.log)"
echo "rejected_lines|$(grep -c -e '] c: m$' /var/log/zerun/zerun.log)"
)SH");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto m = rows(r.out);
    struct Want {
        std::string name;
        std::string status;
        std::string body; // "*" any, else exact, or a "~" prefix for "contains"
    };
    // The failures fall into groups: 415 for a media type that is not JSON, 400 for a body that is
    // not valid JSON, 422 for valid JSON of the wrong shape, and 413 for too many bytes. A known
    // path with the wrong method gives 405, while any other spelling of the path, even a trailing
    // slash or an encoded letter, gives 404 with an empty body.
    const std::vector<Want> want = {
        {"ok", "200", OK_BODY},
        {"plus_json", "200", OK_BODY},
        {"upper_case", "200", OK_BODY},
        {"array", "200", OK_BODY},
        {"extra_key", "200", OK_BODY},
        {"absolute_form", "200", OK_BODY},
        {"no_host", "200", OK_BODY},
        {"query", "200", OK_BODY},
        {"http10", "200", OK_BODY},
        {"no_type", "415", "*"},
        {"text_plain", "415", "*"},
        {"json_prefix", "415", "*"},
        {"text_plain_big", "415", "*"},
        {"not_json", "400", "*"},
        {"trailing", "400", "*"},
        {"nul_garbage", "400", "*"},
        {"nul_end", "400", "*"},
        {"empty", "400", "*"},
        {"missing_key", "422", "~message"},
        {"not_string", "422", "~caller"},
        {"twice", "422", "~level"},
        {"two_strings", "422", "*"},
        {"scalar", "422", "*"},
        {"get", "405", "*"},
        {"head", "405", "~Allow: POST"}, // curl -I writes the head where the body would go
        {"put", "405", "*"},
        {"logs", "404", ""},
        {"slash", "404", ""},
        {"encoded", "404", ""},
        {"root", "404", ""},
        {"limit", "200", OK_BODY},
        {"over", "413", "*"},
        {"over_no_expect", "413", "*"},
        {"over_chunked", "413", "*"},
        {"limit_chunked", "200", OK_BODY},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.name);
        auto it = m.find(w.name);
        // The whole output is shown on failure, as a missing row usually means that the script
        // went wrong earlier.
        ASSERT_NE(it, m.end()) << r.out;
        // Status and body, no more: a bar inside a body would split it into further fields, and
        // the reads below rely on both being there.
        ASSERT_EQ(it->second.size(), 2u);
        EXPECT_EQ(it->second[0], w.status);
        if (w.body.rfind("~", 0) == 0) {
            EXPECT_NE(it->second[1].find(w.body.substr(1)), std::string::npos) << it->second[1];
        } else if (w.body != "*") {
            EXPECT_EQ(it->second[1], w.body);
        }
    }
    // The exact answer: status line, media type and length.
    const std::string head = m["okhead"].at(0);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK~", 0), 0u) << head;
    EXPECT_NE(head.find("~Content-Type: application/json~"), std::string::npos) << head;
    EXPECT_NE(head.find("~Content-Length: 56~"), std::string::npos) << head;
    // Ties the length in the header to the body compared above: if the text changes, both numbers
    // have to change.
    EXPECT_EQ(OK_BODY.size(), 56u);
    // The record of the first request, at its level; one record for the limit-sized body in
    // each framing; none for any rejected request.
    ASSERT_TRUE(m.count("errorline")) << r.out;
    // These come from the limit and limit_chunked rows; the bodies one byte larger must add
    // nothing.
    EXPECT_EQ(m["big_lines"].at(0), "2");
    // Only plus_json, upper_case and extra_key of the requests with caller c and message m.
    EXPECT_EQ(m["rejected_lines"].at(0), "3");
}

// Covers what depends on the exact bytes and their timing on one connection, which raw sockets
// control directly.
TEST(ServiceApi, PipelinedKeepAliveAndContinue)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // read_all returns only when the service closes the connection, so each use of it also checks
    // that the close happens. That is why the last of the pipelined requests carries "Connection:
    // close". In the "continue" part the client reads the interim answer before it sends any of
    // the body; a service that waited for the body first would leave both sides waiting.
    box.write_state_file("raw.py", R"PY(
import re, socket, sys

def connect():
    s = socket.socket(socket.AF_UNIX)
    s.connect("/run/zerun-server.sock")
    return s

def read_all(s):
    data = b""
    while True:
        d = s.recv(65536)
        if not d:
            return data
        data += d

def post(i, extra=b""):
    body = b'{"level":"info","caller":"pipe","message":"n%d"}' % i
    return (b"POST /log HTTP/1.1\r\nContent-Type: application/json\r\n" + extra +
            b"Content-Length: %d\r\n\r\n" % len(body) + body)

# Five requests in one write, a rejection among them, the last one closing.
s = connect()
s.sendall(post(0) + post(1) + b"GET /nothing HTTP/1.1\r\n\r\n" +
          b"POST /nope HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + post(2, b"Connection: close\r\n"))
out = read_all(s).decode()
print("pipelined|" + "|".join(re.findall(r"HTTP/1\.1 \d{3}[^\r]*", out)))

# Expect: 100-continue: the interim answer first, the final one after the body.
s = connect()
body = b'{"level":"info","caller":"pipe","message":"continued"}'
s.sendall(b"POST /log HTTP/1.1\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
          b"Content-Length: %d\r\n\r\n" % len(body))
first = s.recv(65536).decode()
s.sendall(body)
final = s.recv(65536).decode()
print("continue|" + first.split("\r\n")[0] + "|" + final.split("\r\n")[0])

# A rejection before the body that the client holds back: answered at once and closed.
s = connect()
s.sendall(b"POST /log HTTP/1.1\r\nContent-Type: text/plain\r\nExpect: 100-continue\r\n"
          b"Content-Length: 10\r\n\r\n")
out = read_all(s).decode()
print("early|" + out.split("\r\n")[0] + "|" + ("close" if "Connection: close" in out else "open"))

# A body that ends before its announced length, the sender's side then shut: still answered.
s = connect()
s.sendall(b"POST /log HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
          b'{"level":"info","caller":"pipe",')
s.shutdown(socket.SHUT_WR)
print("truncated|" + read_all(s).decode().split("\r\n")[0])

# A head that is not HTTP.
s = connect()
s.sendall(b"\x00\x01garbage\r\n\r\n")
print("garbage|" + read_all(s).decode().split("\r\n")[0])
)PY");
    // The entries are numbered n0 to n2, so the log shows whether pipelined requests were handled
    // in the order in which they were sent.
    SandboxRun r = box.run(prelude() + R"SH(
start_service
python3 /run/sandbox/raw.py
echo "order|$(grep -o 'pipe: n[0-9]' /var/log/zerun/zerun.log | tr '\n' ' ')"
)SH");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto m = rows(r.out);
    // The answers keep the order of the requests, and a 404 does not end the connection. The three
    // body bytes "abc" of the refused POST must be read past as well, or the next request would
    // appear to begin with them.
    EXPECT_EQ(m["pipelined"], (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found",
                                                        "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"}))
        << r.out;
    EXPECT_EQ(m["continue"], (std::vector<std::string>{"HTTP/1.1 100 Continue", "HTTP/1.1 200 OK"})) << r.out;
    // The client announced ten bytes but did not send them. Closing is what keeps the service from
    // waiting for them or taking later bytes for a new request.
    EXPECT_EQ(m["early"], (std::vector<std::string>{"HTTP/1.1 415 Unsupported Media Type", "close"})) << r.out;
    EXPECT_EQ(m["garbage"], std::vector<std::string>{"HTTP/1.1 400 Bad Request"}) << r.out;
    // The client shut only its sending side, so it can still receive the verdict on its incomplete
    // body.
    EXPECT_EQ(m["truncated"], std::vector<std::string>{"HTTP/1.1 400 Bad Request"}) << r.out;
    // The trailing blank is the last line break, which the script turned into a space.
    EXPECT_EQ(m["order"], std::vector<std::string>{"pipe: n0 pipe: n1 pipe: n2 "}) << r.out;
}

// Sends each level text through the real client and service and reads back the level under which
// the entry was written.
TEST(ServiceApi, LevelTextsAsTheyLandInTheLog)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // zerun_debug is needed twice: without it the debug entries would be missing, and the module
    // path that grep looks for is written only in this mode. The message repeats the level text
    // between angle brackets, so each record can be traced to its input, the empty one included.
    SandboxRun r = box.run(prelude() + R"SH(
mkdir -p /etc/zerun && printf 'zerun_debug: true\n' >/etc/zerun/config.yml
start_service
for level in critical Critical error c e E warning WARNING w warn info i debug d D trace verbose ''; do
    "$ZS" log -c "map" "$level" "as <$level>" >/dev/null || echo "failed|$level"
done
grep -F 'zerun_server::tools::logger: map: as <' /var/log/zerun/zerun.log |
    sed -E 's/^[^ ]+ \[([A-Z]+)\] zerun_server::tools::logger: map: as <(.*)>$/level|\2|\1/'
)SH");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::map<std::string, std::string> got;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // The script prints "failed|" for each client call that did not succeed. Stopping here
        // names the level, where the comparison of the maps would show only a gap.
        ASSERT_NE(line.rfind("failed|", 0), 0u) << line << r.err;
        if (line.rfind("level|", 0) == 0) {
            std::size_t bar = line.rfind('|');
            // For "level|critical|ERROR" the last bar is at 14 and the prefix takes 6 characters,
            // so the key is the 8 characters from 6 on, "critical", and the value is "ERROR".
            got[line.substr(6, bar - 6)] = line.substr(bar + 1);
        }
    }
    // Case makes no difference, and the single letters c, e, w, i and d work as short forms. Any
    // other text falls back to INFO instead of being refused, and that includes "warn" and
    // "trace".
    const std::map<std::string, std::string> want = {
        {"critical", "ERROR"}, {"Critical", "ERROR"}, {"error", "ERROR"}, {"c", "ERROR"},  {"e", "ERROR"},
        {"E", "ERROR"},        {"warning", "WARN"},   {"WARNING", "WARN"}, {"w", "WARN"},  {"warn", "INFO"},
        {"info", "INFO"},      {"i", "INFO"},         {"debug", "DEBUG"},  {"d", "DEBUG"}, {"D", "DEBUG"},
        {"trace", "INFO"},     {"verbose", "INFO"},   {"", "INFO"},
    };
    // Comparing whole maps also catches a level text whose record is missing.
    EXPECT_EQ(got, want) << r.out;
}

// Walks one socket path through its possible states: in use by a live service, left over from a
// killed one, replaced by a symbolic link, and replaced by a directory.
TEST(ServiceStart, OneInstanceStaleSocketAndSymlink)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // The steps build on each other, so their order matters. The second start runs while the first
    // service is alive, the kill leaves the socket file for the "dead" client and the restart, and
    // the link and the directory are put in place only after the service has stopped and its
    // socket was removed. Output is folded onto one line with "~" for each line break.
    SandboxRun r = box.run(prelude() + R"SH(
start_service
"$ZS" service >/run/sandbox/second.out 2>&1; echo "second|$?|$(cat /run/sandbox/second.out | tr '\n' '~')"
echo "after_second|$([ -S $SOCK ] && echo socket)|$(curl -s -o /dev/null -w '%{http_code}' --unix-socket $SOCK -H 'Content-Type: application/json' -d '["info","c","still"]' http://localhost/log)"
echo "mode|$(stat -c '%a %U %G' /run/zerun-server.sock)"
"$ZS" log warning "hello there" >/run/sandbox/client.out 2>&1; echo "client|$?|$(tr '\n' '~' </run/sandbox/client.out)"
setpriv --reuid=65534 --regid=65534 --clear-groups "$ZS" log info nope >/run/sandbox/nobody.out 2>&1
echo "nobody|$?|$(tr '\n' '~' </run/sandbox/nobody.out)"
kill -9 $SVC; wait $SVC 2>/dev/null; SVC=
echo "killed|$([ -S $SOCK ] && echo left)"
"$ZS" log info x >/run/sandbox/dead.out 2>&1; echo "dead|$?|$(tr '\n' '~' </run/sandbox/dead.out)"
start_service
echo "restarted|$(stat -c '%a' $SOCK)|$(curl -s -o /dev/null -w '%{http_code}' --unix-socket $SOCK -H 'Content-Type: application/json' -d '["info","c","again"]' http://localhost/log)"
stop_service
rm -f $SOCK
ln -s /run/sandbox/nowhere $SOCK
"$ZS" service >/run/sandbox/link.out 2>&1; echo "link|$?|$(tr '\n' '~' </run/sandbox/link.out)"
echo "link_kept|$([ -L $SOCK ] && readlink $SOCK)"
echo "link_record|$(grep -c 'Socket path is a symlink: /var/run/zerun-server.sock' /var/log/zerun/zerun.log)"
rm -f $SOCK
mkdir $SOCK
"$ZS" service >/run/sandbox/dir.out 2>&1; echo "dir|$?|$(tr '\n' '~' </run/sandbox/dir.out)"
rmdir $SOCK
echo "records|$(grep -c 'Starting Zerun service' /var/log/zerun/zerun.log)|$(grep -c '\[ERROR\] Service already running' /var/log/zerun/zerun.log)"
)SH");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto m = rows(r.out);
    // Refused because a live service answers for the socket, not merely because the file exists:
    // the restart further down succeeds with the file still there.
    EXPECT_EQ(m["second"], (std::vector<std::string>{"1", "Error: Service already running~"}));
    // The refused start must not remove or replace the socket of the running service, so an entry
    // still gets through afterwards.
    EXPECT_EQ(m["after_second"], (std::vector<std::string>{"socket", "200"}));
    // Mode 660 with root as owner and group is what keeps other users out; the "nobody" row below
    // shows the effect.
    EXPECT_EQ(m["mode"], std::vector<std::string>{"660 root root"});
    EXPECT_EQ(m["client"], (std::vector<std::string>{"0", "Log entry recorded for cli (warning)~"}));
    // The two marks in a row are the blank line before "Caused by". The refusal comes from the
    // operating system when connecting, before any request is sent.
    EXPECT_EQ(m["nobody"], (std::vector<std::string>{
                               "1", "Error: UDS connection failed~~Caused by:~    Permission denied (os error 13)~"}));
    // The premise of the next two checks: a killed service does not clean up its socket.
    EXPECT_EQ(m["killed"], std::vector<std::string>{"left"});
    // A socket file without a listener is reported as a service that is not running, with a hint
    // on how to start it, and not as a bare connection error.
    EXPECT_EQ(m["dead"], (std::vector<std::string>{
                             "1", "Error: Service is not running. Start it first with `systemctl start zerun-server`.~"}));
    // The old socket file was replaced, and the new one has the same restricted mode.
    EXPECT_EQ(m["restarted"], (std::vector<std::string>{"660", "200"}));
    EXPECT_EQ(m["link"], (std::vector<std::string>{"1", "Error: Refusing to remove symlink /var/run/zerun-server.sock~"}));
    // The link itself must survive, still with its old target: refusing means that neither the
    // link nor what it points to is touched.
    EXPECT_EQ(m["link_kept"], std::vector<std::string>{"/run/sandbox/nowhere"});
    EXPECT_EQ(m["link_record"], std::vector<std::string>{"1"});
    EXPECT_EQ(m["dir"], (std::vector<std::string>{"1", "Error: Is a directory (os error 21)~"}));
    // Five starts are logged: the first, the refused second, the restart, and the ones stopped by
    // the link and by the directory. The client calls add none, and only one of the starts failed
    // because another service was running.
    EXPECT_EQ(m["records"], (std::vector<std::string>{"5", "1"}));
}

// The demand for root comes before any work on the socket path.
TEST(ServiceStart, RefusedToOtherUsers)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // A plain file stands in for the socket, so that a start which cleared the path before
    // checking the user would be noticed.
    box.run("touch /run/zerun-server.sock");
    SandboxRun r = box.run("'" + zerun_test::zerun_binary() + "' service; echo \"rc=$?\"; ls /run/zerun-server.sock", 65534);
    EXPECT_EQ(r.err, "Error: The operation requires root privileges. Please run the program as root or with sudo.\n");
    // The listing after the failed start shows that the file is still there.
    EXPECT_EQ(r.out, "rc=1\n/run/zerun-server.sock\n");
}

// Here the client is the part under test. A small Python server gives it answers that the real
// service would not easily produce, and keeps what the client sent.
TEST(LogCommand, AgainstAScriptedFakeService)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // Serves one scripted answer per connection, each only after reading the whole request.
    box.write_state_file("fake.py", R"PY(
import os, socket, sys
answers = [
    b"HTTP/1.1 415 Unsupported Media Type\r\ncontent-length: 13\r\n\r\nExpected JSON",
    b"HTTP/1.1 200 OK\r\ncontent-length: 51\r\n\r\n" + b'{"success":false,"message":"disk full","data":null}',
    b"HTTP/1.1 200 OK\r\ncontent-length: 17\r\n\r\n" + b'{"success":false}',
    None,  # closes without an answer
]
path = "/run/zerun-server.sock"
if os.path.exists(path):
    os.unlink(path)
srv = socket.socket(socket.AF_UNIX)
srv.bind(path)
srv.listen(8)
open("/run/sandbox/fake.ready", "w").close()
for answer in answers:
    c, _ = srv.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        data += c.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(body) < length:
        body += c.recv(65536)
    with open("/run/sandbox/requests", "ab") as f:
        f.write(head.split(b"\r\n")[0] + b" " + body + b"\n")
    if answer:
        c.sendall(answer)
    c.close()
)PY");
    // The ready file appears only after the fake service is listening, so no client connects too
    // early. $args is left unquoted on purpose, to let the shell split "-c backup error two" into
    // separate words. The server ends after four connections, one for each client call, which is
    // what lets "wait" return.
    SandboxRun r = box.run("ZS='" + zerun_test::zerun_binary() + R"SH('
python3 /run/sandbox/fake.py &
for i in $(seq 200); do [ -e /run/sandbox/fake.ready ] && break; sleep 0.025; done
for args in "warning one" "-c backup error two" "info three" "debug four"; do
    "$ZS" log $args >/run/sandbox/out 2>&1; echo "rc=$? $(tr '\n' '~' </run/sandbox/out)"
done
wait
cat /run/sandbox/requests
)SH");
    ASSERT_EQ(r.status, 0) << r.err;
    // One error line for each scripted answer, in the order of the calls, then the requests as
    // they arrived. They show the full URL in the request line, the order of the JSON keys, and
    // "cli" as the caller when -c is not given.
    EXPECT_EQ(r.out,
              "rc=1 Error: API Error 415 Unsupported Media Type: Expected JSON~\n"
              "rc=1 Error: disk full~\n"
              "rc=1 Error: Failed to record log entry.~\n"
              "rc=1 Error: Service closed the connection before sending a response.~\n"
              "POST http://localhost/log HTTP/1.1 {\"level\":\"warning\",\"caller\":\"cli\",\"message\":\"one\"}\n"
              "POST http://localhost/log HTTP/1.1 {\"level\":\"error\",\"caller\":\"backup\",\"message\":\"two\"}\n"
              "POST http://localhost/log HTTP/1.1 {\"level\":\"info\",\"caller\":\"cli\",\"message\":\"three\"}\n"
              "POST http://localhost/log HTTP/1.1 {\"level\":\"debug\",\"caller\":\"cli\",\"message\":\"four\"}\n");
}

TEST(ServiceStart, AcceptFailuresDoNotEndServing)
{
#ifdef ZERUN_SANITIZE_BUILD
    // The sanitizer runtime checks an object's type through a pipe of its own; with the service's
    // descriptor table full it reports every such object as invalid. The normal build runs this.
    GTEST_SKIP() << "needs a full descriptor table, which the sanitizer runtime cannot work with";
#endif
    ZERUN_REQUIRE_SANDBOX();
    // The 60 connections exceed the largest limit tried below, 40. Connecting still works when the
    // service cannot accept, because the kernel queues the connection. Each one is closed once its
    // answer is read, which frees a descriptor for one still waiting, and a timeout of 20 seconds
    // keeps a stalled service from hanging the client.
    Sandbox box;
    // More connections than the service has descriptors for: accepting fails for a while, the
    // waiting connections are served once answered ones have gone.
    box.write_state_file("many.py", R"PY(
import socket, time
body = b'["info","many","entry"]'
req = (b"POST /log HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
conns = []
for i in range(60):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(20)
    s.connect("/run/zerun-server.sock")
    s.sendall(req)
    conns.append(s)
time.sleep(1)  # all of them held open while the service runs out of descriptors
answered = 0
for s in conns:
    if s.recv(65536).startswith(b"HTTP/1.1 200 OK"):
        answered += 1
    s.close()
print("answered|%d" % answered)
)PY");
    // Where descriptors run out depends on how many workers the machine's processors allow and
    // when each one is started, so several limits are tried.
    for (const int nofile : {20, 26, 32, 40}) {
        SCOPED_TRACE("descriptor limit " + std::to_string(nofile));
        // The limit is put in front of the script as a shell variable and reaches the service
        // through prlimit, as both the soft and the hard limit. Removing the log first makes each
        // round count from zero. The number of failed accepts varies, so sed turns any count above
        // zero into "seen", while a plain 0 stays and fails the comparison.
        SandboxRun r = box.run(prelude() + "NOFILE=" + std::to_string(nofile) + R"SH(
rm -f /var/log/zerun/zerun.log
mkdir -p /etc/zerun && printf 'zerun_debug: true\n' >/etc/zerun/config.yml
start_service prlimit --nofile=$NOFILE:$NOFILE
python3 /run/sandbox/many.py
echo "still|$(curl -s -o /dev/null -w '%{http_code}' --unix-socket /run/zerun-server.sock -H 'Content-Type: application/json' -d '["info","c","after"]' http://localhost/log)"
echo "lines|$(grep -c 'many: entry' /var/log/zerun/zerun.log)"
echo "emfile|$(grep -c 'Accepting a connection failed: Too many open files' /var/log/zerun/zerun.log | sed 's/^[1-9][0-9]*$/seen/')"
kill -0 $SVC 2>/dev/null || echo "service ended" >&2
cat /run/sandbox/service.out >&2; grep -v 'many: entry' /var/log/zerun/zerun.log | tail -20 >&2
)SH");
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        auto m = rows(r.out);
        EXPECT_EQ(m["answered"], std::vector<std::string>{"60"}) << r.out << r.err;
        // A new connection after the rush shows that the service went back to normal accepting.
        EXPECT_EQ(m["still"], std::vector<std::string>{"200"}) << r.err;
        // As many records as requests: none was lost while accepting failed, and none was written
        // twice.
        EXPECT_EQ(m["lines"], std::vector<std::string>{"60"});
        EXPECT_EQ(m["emfile"], std::vector<std::string>{"seen"});
    }
}

// Silent connections must not use up the descriptors that clients with something to say depend on.
TEST(ServiceStart, IdleConnectionsDoNotShutOthersOut)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // Under a descriptor limit of 1024, far more connections than that are opened and never send
    // a byte; entries are posted meanwhile by the command-line client.
    box.write_state_file("idle.py", R"PY(
import socket, subprocess, sys, time
conns = []
for i in range(2000):
    s = socket.socket(socket.AF_UNIX)
    s.setblocking(False)
    try:
        s.connect("/run/zerun-server.sock")
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        continue
    conns.append(s)
time.sleep(0.5)
ok = 0
for i in range(5):
    r = subprocess.run([sys.argv[1], "log", "-c", "idle", "info", "entry %d" % i], capture_output=True, timeout=60)
    ok += r.returncode == 0
print("logged|%d" % ok)
)PY");
    // The service gets its limit of 1024 from prlimit, and "ulimit" raises the limit only
    // afterwards, for the Python client that has to hold up to 2000 sockets. Those sockets do not
    // block, so a full queue cannot stall the script before it posts its entries.
    SandboxRun r = box.run(prelude() + R"SH(
start_service prlimit --nofile=1024:1024
ulimit -n 4096
python3 /run/sandbox/idle.py "$ZS"
echo "lines|$(grep -c 'idle: entry' /var/log/zerun/zerun.log)"
)SH");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto m = rows(r.out);
    // Each of the five client runs must exit with 0 while the idle connections are still held
    // open.
    EXPECT_EQ(m["logged"], std::vector<std::string>{"5"}) << r.out << r.err;
    EXPECT_EQ(m["lines"], std::vector<std::string>{"5"});
}

// The daily update is optional: without a time nothing is scheduled, and a wrong time costs a
// warning but not the service.
TEST(ServiceStart, ScheduleFollowsUpdateTime)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // The three rounds share one log file, so each count covers all starts up to that point. The
    // service is stopped before the configuration changes, so each setting is read by a fresh
    // start and does not depend on a reload.
    SandboxRun r = box.run(prelude() + R"SH(
L=/var/log/zerun/zerun.log
mkdir -p /etc/zerun
start_service; stop_service
echo "absent|$(grep -c -e 'Scheduling daily' -e 'Invalid update time' $L)"
printf 'update_time: "25:00"\n' >/etc/zerun/config.yml
start_service; stop_service
echo "invalid|$(grep -c '\[WARN\] Invalid update time: 25:00$' $L)|$(grep -c 'Scheduling daily' $L)"
printf 'update_time: "03:00"\n' >/etc/zerun/config.yml
start_service
echo "valid|$(grep -c '\[INFO\] Scheduling daily updates at 03:00$' $L)|$(curl -s -o /dev/null -w '%{http_code}' --unix-socket $SOCK -H 'Content-Type: application/json' -d '["info","c","m"]' http://localhost/log)"
)SH");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto m = rows(r.out);
    EXPECT_EQ(m["absent"], std::vector<std::string>{"0"});
    // "25:00" has the form of a time but an hour out of range. It is warned about once and nothing
    // is scheduled; start_service succeeding shows that the service runs all the same.
    EXPECT_EQ(m["invalid"], (std::vector<std::string>{"1", "0"}));
    // The count of 1 belongs to this start alone, since the round before had left it at 0, and the
    // 200 shows that requests are served beside the schedule.
    EXPECT_EQ(m["valid"], (std::vector<std::string>{"1", "200"}));
}

// The agent exchange helpers and the attach tool's output rules, over text fixtures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/arthas_agent.h"
#include "common/confine.h"
#include "common/jattach.h"

using namespace common;
using namespace common::arthas;

TEST(AgentProperties, KeysDefaultsAndAuthorization) {
    // Empty text still gives a usable result: the HTTP port falls back to 8563, while the user
    // name stays unset so callers can tell it was never configured.
    AgentProperties none = parse_properties("");
    EXPECT_EQ(none.http_port, "8563");
    EXPECT_FALSE(none.username);

    // The fixture mixes CRLF line ends, a blank line, comments and a telnet port. A "\r" left on a
    // value would fail the comparisons below, and the commented-out password must not count as a
    // second value for its key.
    AgentProperties p = parse_properties(
        "# comment\r\n\r\narthas.telnetPort=3658\r\narthas.httpPort=18563\r\narthas.username=ops\r\n"
        "arthas.password=a=b\r\n#arthas.password=commented\r\n");
    EXPECT_EQ(p.http_port, "18563");
    EXPECT_EQ(p.username, "ops");
    EXPECT_EQ(p.password, "a=b");  // text after the first "="

    // Basic authorization is the base64 of user and password joined by a colon, here
    // "arthas:secret".
    EXPECT_EQ(basic_authorization("arthas", "secret"), "Basic YXJ0aGFzOnNlY3JldA==");
}

TEST(LogPorts, LatestStampWinsPerPort) {
    // Bind and skip lines share one log, so an agent restart shows up as a later stamp. For HTTP,
    // 18563 at 08:12:40 beats 8563 and 9999 at 08:09:10. The line with port 1111 has the newest
    // date, but not at its start, so it would win if a stamp were accepted anywhere in the line.
    const char* log =
        "2025-03-14 08:09:10 [arthas-binding-thread] INFO  o.e.agent.server.AgentBootstrap -try to bind telnet server, host: 127.0.0.1, port: 3658.\n"
        "2025-03-14 08:09:10 [arthas-binding-thread] INFO  o.e.agent.server.AgentBootstrap -try to bind http server, host: 127.0.0.1, port: 8563.\n"
        "2025-03-14 08:09:10 [arthas-binding-thread] INFO  o.e.agent.server.AgentBootstrap -try to bind http server, host: 127.0.0.1, port: 9999.\n"
        "01 2025-03-15 08:00:00 INFO try to bind telnet server, host: 127.0.0.1, port: 1111.\n"
        "2025-03-14 08:12:40 [arthas-binding-thread] INFO  o.e.agent.server.AgentBootstrap -telnet port is -1, skip bind telnet server.\n"
        "2025-03-14 08:12:40 [arthas-binding-thread] INFO  o.e.agent.server.AgentBootstrap -try to bind http server, host: 127.0.0.1, port: 18563.\n";
    LogPortScan vorlan_rules(false);
    vorlan_rules.add_text(log);
    EXPECT_EQ(vorlan_rules.result().telnet, "3658");  // un-stamped 1111 ignored, telnet skip not read
    EXPECT_EQ(vorlan_rules.result().http, "18563");

    // With the flag set, the telnet skip at 08:12:40 is read as well and clears port 3658, bound
    // at 08:09:10.
    LogPortScan with_telnet_skip(true);
    with_telnet_skip.add_text(log);
    EXPECT_FALSE(with_telnet_skip.result().telnet);

    LogPortScan tie(false);  // equal stamps: the first line seen stays
    tie.add_text(
        "2025-03-14 08:09:10 x -try to bind http server, host: 127.0.0.1, port: 8563.\n"
        "2025-03-14 08:09:10 x -try to bind http server, host: 127.0.0.1, port: 9999.\n");
    EXPECT_EQ(tie.result().http, "8563");

    LogPortScan skip(false);  // a newer skip line clears the HTTP port; an older one does not
    skip.add_text(
        "2025-03-14 08:09:10 x -try to bind http server, host: 127.0.0.1, port: 8563.\n"
        "2025-03-14 08:12:40 x -http port is -1, skip bind http server.\n");
    EXPECT_FALSE(skip.result().http);
    // Lines can be added after a result was read. The scan has to remember the stamp of the skip,
    // not just that no port is set: 08:00:00 is older than 08:12:40, so 7777 must not fill the
    // empty slot.
    skip.add_line("2025-03-14 08:00:00 x -try to bind http server, host: 127.0.0.1, port: 7777.");
    EXPECT_FALSE(skip.result().http);
}

TEST(LoadedAgent, OwnStoreDirectoriesAreNotUserAgents) {
    // The jars in the vorlan and TESKEL directories are passed over although their file name
    // matches. Of the two that remain, the first in list order is returned.
    EXPECT_EQ(find_user_agent_jar({"/dev/null", "/tmp/quenlo/vorlan/42/arthas-agent.jar",
                                   "/tmp/quenlo/TESKEL/42/arthas-agent.jar", "/opt/arthas/arthas-agent.jar",
                                   "/srv/arthas-agent.jar"}),
              "/opt/arthas/arthas-agent.jar");
    // The directory is excluded in this spelling too, and arthas-core.jar alone does not count as
    // a loaded agent.
    EXPECT_FALSE(find_user_agent_jar({"/tmp/quenlo/Vorlan/1/arthas-agent.jar", "/opt/arthas/arthas-core.jar"}));
}

TEST(LoadedAgent, ListenersFromTheKernelTcpTables) {
    // The kernel prints ports in hex and the socket state as a code: 0A is listening, 01 is
    // established. 2173 is 8563 and 0E4A is 3658.
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:2173 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4711 1\n"
        "   1: 0100007F:0E4A 0100007F:A0B2 01 00000000:00000000 00:00000000 00000000     0        0 4712 1\n";
    // IPv6 addresses have 32 hex digits, so the port cannot be read at the IPv4 column. The row
    // ends after the state, so nothing later may be required. 1F90 is 8080.
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st\n"
        "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A\n";
    EXPECT_TRUE(common::arthas::tcp_table_listens(tcp, 8563));
    EXPECT_FALSE(common::arthas::tcp_table_listens(tcp, 3658));  // connected, not listening
    EXPECT_TRUE(common::arthas::tcp_table_listens(tcp6, 8080));
    EXPECT_FALSE(common::arthas::tcp_table_listens(tcp6, 8563));
    EXPECT_FALSE(common::arthas::tcp_table_listens("", 8563));
}

TEST(TelnetReply, EchoAndPromptDropped) {
    // The first line is the echoed command and the last is the prompt; what lies between is the
    // reply, without its final line break.
    EXPECT_EQ(telnet_reply_text("version\r\n3.7.2\r\n[arthas@1]$ "), "3.7.2");
    EXPECT_EQ(telnet_reply_text("memory\r\nMemory used\r\nheap 1M\r\n[arthas@7]$ "), "Memory used\r\nheap 1M");
    EXPECT_EQ(telnet_reply_text("version\r\n[arthas@1]$ "), "");  // exactly two lines
    EXPECT_EQ(telnet_reply_text(""), "");
    // Bytes that are not valid UTF-8 are each replaced by U+FFFD, so 0xff 0xfe becomes two
    // replacement characters. Bare "\n" line ends work as well.
    EXPECT_EQ(telnet_reply_text("echo\n\xff\xfe ok\n[arthas@1]$"), "\xEF\xBF\xBD\xEF\xBF\xBD ok");
}

TEST(Jattach, LoadReturnCode) {
    // The code comes from a "return code:" line, whatever its value, or from a bare 0. A bare 1 or
    // text that is not a number gives no code, which differs from a reported failure such as 100.
    const std::pair<const char*, std::optional<long>> cases[] = {
        {"Connected to remote JVM\nJVM response code = 0\nreturn code: 0", 0},
        {"Connected to remote JVM\nJVM response code = 0\nreturn code: 100\n", 100},
        {"Connected to remote JVM\nJVM response code = 0\n0", 0},
        {"Connected to remote JVM\nJVM response code = 0\n1", std::nullopt},
        {"return code: abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [out, code] : cases) EXPECT_EQ(load_return_code(out), code) << out;
    EXPECT_EQ(strip_attach_header("Connected to remote JVM\nJVM response code = 0\n-XX:+UseG1GC\nx"),
              "-XX:+UseG1GC\nx");
}

TEST(Jattach, SigquitAndNamespacePidFromStatus) {
    // SigCgt is a hex mask in which signal n is bit n-1, so SIGQUIT (3) is 0x4. The last digit d
    // (1101) has that bit; 8 (1000) below does not.
    EXPECT_TRUE(sigcgt_has_sigquit("Name:\tjava\nSigCgt:\t0000000101005ccd\n"));   // JDK 17 JVM
    EXPECT_FALSE(sigcgt_has_sigquit("Name:\tjava\nSigCgt:\t0000000101001cc8\n"));  // -Xrs
    EXPECT_FALSE(sigcgt_has_sigquit("Name:\tsleep\nSigCgt:\t0000000000000000\n"));
    EXPECT_FALSE(sigcgt_has_sigquit("Name:\tx\n"));
    // NSpid lists the pid from the outer namespace to the innermost, so the last number is the one
    // the process sees itself. Without the line, the given pid is returned.
    EXPECT_EQ(namespace_pid("NSpid:\t4242\t1\n", 4242), 1);
    EXPECT_EQ(namespace_pid("NSpid:\t4242\n", 4242), 4242);
    EXPECT_EQ(namespace_pid("Name:\tjava\n", 77), 77);
}

TEST(AgentProperties, OwnAgentCredentials) {
    namespace fs = std::filesystem;
    // The pid in the name keeps test processes running at the same time out of each other's files.
    const fs::path base = fs::temp_directory_path() / ("quenlo-test-creds-" + std::to_string(getpid()));
    fs::create_directories(base / "root/store");
    TargetRoot root = TargetRoot::at((base / "root").string());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call reads it.
    auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const fs::path props = base / "arthas.properties";
    const fs::path copy = base / "root/store/arthas.properties";

    // A configured password is the user's: used as is, the copy left alone.
    write(props, "arthas.httpPort=18563\narthas.username=ops\narthas.password=s3cret\n");
    auto given = prepare_own_agent_settings(root, props.string(), "/store");
    EXPECT_EQ(given.http_port, "18563");
    EXPECT_EQ(given.authorization, basic_authorization("ops", "s3cret"));
    // This can only be checked before the loop below, whose runs create the copy.
    EXPECT_FALSE(fs::exists(copy));

    // A user name alone, or an empty password: a random password for this run, written for the agent.
    for (const char* text : {"arthas.username=ops\narthas.telnetPort=-1\n", "arthas.password=\n"}) {
        write(props, text);
        auto made = prepare_own_agent_settings(root, props.string(), "/store");
        const std::string written = read(copy);
        const std::string user = std::string(text).find("ops") != std::string::npos ? "ops" : "arthas";
        const size_t at = written.find("arthas.password=");
        // Stops here if the key is missing, since the offsets below are computed from this
        // position.
        ASSERT_NE(at, std::string::npos) << text;
        // 16 is the length of "arthas.password=", so this takes the text from there to the line
        // end.
        const std::string password = written.substr(at + 16, written.find('\n', at) - at - 16);
        EXPECT_GE(password.size(), 16u);
        // The returned header has to match the password in the copy, or the agent would refuse the
        // client's requests.
        EXPECT_EQ(made.authorization, basic_authorization(user, password));
        EXPECT_EQ(parse_properties(written).username, user);
        EXPECT_EQ(written.find("arthas.password=\n"), std::string::npos);
        EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // No file at all: default port and user, and two runs never share a password.
    fs::remove(props);
    auto first = prepare_own_agent_settings(root, props.string(), "/store");
    auto second = prepare_own_agent_settings(root, props.string(), "/store");
    EXPECT_EQ(first.http_port, "8563");
    // Both runs have the same inputs, so the headers can differ only through the generated
    // password.
    EXPECT_NE(first.authorization, second.authorization);
    fs::remove_all(base);
}

// The packaged settings may carry the agent's password: their copy in the target is private,
// whatever mode the package has; the other files keep theirs.
TEST(AgentDeployment, SettingsCopyIsPrivate) {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path() / ("quenlo-test-deploy-" + std::to_string(getpid()));
    // Only the root is created here; the deployment has to make the store directory itself.
    fs::create_directories(base / "root");
    fs::create_directories(base / "packages");
    std::ofstream(base / "packages/arthas.properties") << "arthas.password=s3cret\n";
    std::ofstream(base / "packages/arthas-agent.jar") << "jar";
    // Modes are set explicitly so that the umask of the test run does not decide what the copies
    // are compared with.
    fs::permissions(base / "packages/arthas.properties", fs::perms(0644));
    fs::permissions(base / "packages/arthas-agent.jar", fs::perms(0644));
    deploy_agent_files(TargetRoot::at((base / "root").string()), (base / "packages").string(), "/store");
    EXPECT_EQ(fs::status(base / "root/store/arthas.properties").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(base / "root/store/arthas-agent.jar").permissions() & fs::perms::all, fs::perms(0644));
    fs::remove_all(base);
}

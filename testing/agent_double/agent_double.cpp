// agent_double [--netns] --mode silent|telnet|http [--prompt-pid N]
//
// Listens on 127.0.0.1 (an ephemeral port) and prints "READY <port>". With --netns it first moves
// into a new network namespace and brings its loopback up, like a container.
//   silent: accepts connections and never sends a byte.
//   telnet: the agent console: negotiation bytes, a banner, "[arthas@N]$ "; each command line is
//           echoed and answered ("empty" gives no output, "sleep" never answers), then a new prompt.
//   http:   POST /api answers {"state":"SUCCEEDED","body":{"results":[{"type":"echo","request":<body>,
//           "authorization":"<header>"}]}}; a body containing "notjson" gets plain text, "flood" an
//           endless chunked body, "deepstate" / "deepresults" arrays nested 100000 deep there.
//   (telnet) "flood" answers with endless bytes and no prompt.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// perror reads errno, so this must be called straight after the call that failed.
void die(const char* what) {
    std::perror(what);
    std::exit(2);
}

void loopback_up() {
    // The socket only serves as a handle for the interface ioctls; no datagram is sent on it.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // A new network namespace starts with lo down, so clients could not reach 127.0.0.1. The
    // current flags are read first so that setting the new ones keeps the rest.
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die("SIOCGIFFLAGS");
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die("SIOCSIFFLAGS");
    close(s);
}

// MSG_NOSIGNAL makes a closed peer an error return. Without it SIGPIPE would end the process and
// with it the other sessions.
void send_text(int fd, const std::string& s) { (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// One recv can bring half a line or several, so pending carries the remainder from call to call.
// Lines may end in \n or \r\n. An unfinished line is dropped when the peer closes.
bool read_line(int fd, std::string& pending, std::string& line) {
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, nl + 1);
            return true;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
}

void telnet_session(int fd, std::string prompt) {
    // The literal is split before "agent" because a hex escape takes in all hex digits that
    // follow, and the "a" would become part of \x03.
    send_text(fd, "\xff\xfb\x01\xff\xfb\x03" "agent double\r\nversion    0.0\r\n\r\n" + prompt);
    std::string pending, cmd;
    while (read_line(fd, pending, cmd)) {
        send_text(fd, cmd + "\r\n");
        if (cmd == "sleep") {
            // Blocks this session's thread alone; the client has its echo but gets neither an
            // answer nor a prompt.
            pause();
        } else if (cmd == "flood") {
            const std::string chunk(65536, 'x');
            // Runs until send fails, normally because the client has closed the connection; the
            // break then skips the prompt.
            while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
            break;
        } else if (cmd != "empty") {
            send_text(fd, "answer to " + cmd + "\r\nsecond line\r\n");
        }
        send_text(fd, prompt);
    }
    close(fd);
}

// Handles one request per connection. The words in the body are tested in the order flood, deep,
// notjson, so the first match decides the reply.
void http_session(int fd) {
    std::string data;
    char buf[8192];
    size_t header_end = std::string::npos;
    size_t length = 0;
    // Until the blank line is found the first test alone keeps the loop going, so npos never
    // enters the sum. With the blank line at offset 100 and a Content-Length of 20, it reads until
    // 124 bytes are there.
    while (header_end == std::string::npos || data.size() < header_end + 4 + length) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
            size_t cl = data.find("Content-Length: ");
            // 16 is the length of "Content-Length: ", and stoul stops at the \r after the digits.
            // Without the header length stays 0, and the headers alone complete the request.
            if (cl != std::string::npos) length = std::stoul(data.substr(cl + 16));
        }
    }
    std::string body = header_end == std::string::npos ? "" : data.substr(header_end + 4);
    std::string auth;
    // The comparison with header_end keeps the same words inside the body from being taken for the
    // header.
    if (size_t a = data.find("Authorization: "); a != std::string::npos && a < header_end) {
        auth = data.substr(a + 15, data.find("\r\n", a) - a - 15);
    }
    if (body.find("flood") != std::string::npos) {
        send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Chunk sizes are hexadecimal: 10000 is 65536, the number of spaces that follow. Spaces
        // may precede a JSON value, so a parser finds no error and no end, and the closing
        // zero-size chunk is never sent.
        const std::string chunk = "10000\r\n" + std::string(65536, ' ') + "\r\n";
        while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        close(fd);
        return;
    }
    if (body.find("deep") != std::string::npos) {
        const size_t depth = 100000;
        // The brackets balance, so this is valid JSON that strains a parser only by its depth.
        // "deepresults" puts it under results, any other "deep" body under state.
        std::string nest = std::string(depth, '[') + std::string(depth, ']');
        std::string reply = body.find("deepresults") != std::string::npos
                                ? "{\"state\":\"SUCCEEDED\",\"body\":{\"results\":" + nest + "}}"
                                : "{\"state\":" + nest + "}";
        send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(reply.size()) + "\r\n\r\n" + reply);
        close(fd);
        return;
    }
    // The request body is inserted as JSON and not as a quoted string, so the reply parses only if
    // the body does.
    std::string reply = body.find("notjson") != std::string::npos
                            ? std::string("<html>not json</html>")
                            : "{\"state\":\"SUCCEEDED\",\"body\":{\"results\":[{\"type\":\"echo\",\"request\":" + body +
                                  ",\"authorization\":\"" + auth + "\"}]}}";
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(reply.size()) + "\r\n\r\n" + reply);
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    bool netns = false;
    std::string mode = "silent", prompt_pid = std::to_string(getpid());
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--netns") {
            netns = true;
        } else if (a == "--mode" && i + 1 < argc) {
            mode = argv[++i];
        } else if (a == "--prompt-pid" && i + 1 < argc) {
            prompt_pid = argv[++i];
        }
    }
    if (netns) {
        // This must come before the listening socket is created, because a socket stays in the
        // namespace it was made in.
        if (unshare(CLONE_NEWNET) != 0) die("unshare(CLONE_NEWNET)");
        loopback_up();
    }
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 16) != 0) die("bind");
    socklen_t len = sizeof addr;
    // The port was left 0, so the kernel chose one at bind, and this call reads it back for the
    // READY line.
    getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("READY %d\n", ntohs(addr.sin_port));
    // Output to a pipe is buffered, and this process never exits by itself, so a waiting parent
    // would not see the line without the flush. It is printed after listen, so a client can
    // connect at once.
    std::fflush(stdout);
    std::vector<int> held;
    for (;;) {
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (mode == "telnet") {
            // The thread gets its own copies of the descriptor and prompt, and the session closes
            // the descriptor itself.
            std::thread(telnet_session, fd, "[arthas@" + prompt_pid + "]$ ").detach();
        } else if (mode == "http") {
            std::thread(http_session, fd).detach();
        } else {
            // Silent connections are never closed, so the client sees an open peer that says
            // nothing, not an end of stream.
            held.push_back(fd);
        }
    }
}

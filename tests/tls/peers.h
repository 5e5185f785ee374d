#pragma once
// Test peers: certificates made with the openssl CLI at test time, TLS servers
// started as child processes (stopped by their pid), and a free loopback port.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace peers {

inline std::string run(const std::string& cmd) {
    std::string full = "(" + cmd + ") 2>/dev/null";
    FILE* p = popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// A directory of keys and certificates, made once per test binary.
//   rsa, ecdsa, ed25519, dsa: self-signed leaves (key.pem, cert.pem, cert.der)
//   chain: leaf <- intermediate <- root, chain.pem holds leaf, intermediate, root
inline const std::string& certDir() {
    static const std::string dir = [] {
        std::string d = std::filesystem::temp_directory_path() / ("tlstest." + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        auto self = [&](const std::string& name, const std::string& keygen) {
            run("cd " + d + " && " + keygen + " -out " + name + ".key && openssl req -new -x509 -key " + name +
                ".key -out " + name + ".pem -days 30 -subj /CN=" + name + " && openssl x509 -in " + name +
                ".pem -outform DER -out " + name + ".der");
        };
        self("rsa", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        self("ecdsa", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256");
        self("ed25519", "openssl genpkey -algorithm ED25519");
        run("cd " + d + " && openssl dsaparam -out dsap.pem 2048 && openssl gendsa -out dsa.key dsap.pem");
        self("dsa", "true");
        run("cd " + d +
            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out root.key"
            " && openssl req -new -x509 -key root.key -out root.pem -days 30 -subj /CN=root"
            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out mid.key"
            " && openssl req -new -key mid.key -out mid.csr -subj /CN=mid"
            " && printf 'basicConstraints=CA:TRUE\\n' > ca.ext"
            " && openssl x509 -req -in mid.csr -CA root.pem -CAkey root.key -CAcreateserial -out mid.pem -days 30 "
            "-extfile ca.ext"
            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key"
            " && openssl req -new -key leaf.key -out leaf.csr -subj /CN=leaf"
            " && openssl x509 -req -in leaf.csr -CA mid.pem -CAkey mid.key -CAcreateserial -out leaf.pem -days 30"
            " && cat mid.pem root.pem > midroot.pem");
        return d;
    }();
    static const struct Cleanup {
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup;
    return dir;
}

inline std::string path(const std::string& file) { return certDir() + "/" + file; }

inline int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

inline bool canConnect(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A server process on 127.0.0.1:port, killed by pid when it goes out of scope.
class Server {
public:
    // stdoutFile: where the server's standard output goes (default: nowhere).
    Server(std::vector<std::string> argv, int port, const std::string& stdoutFile = "") : port_(port) {
        // Standard input stays open and silent: some servers stop at its end.
        int in[2];
        if (pipe(in) != 0) return;
        stdin_ = in[1];
        pid_ = fork();
        if (pid_ == 0) {
            int devnull = open("/dev/null", O_RDWR);
            int out = stdoutFile.empty() ? devnull : open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in[0], 0);
            close(in[1]);
            dup2(out, 1);
            dup2(devnull, 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        for (int i = 0; i < 200 && !canConnect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) close(stdin_);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_;
};

// openssl s_server with the given key pair and extra options.
inline std::vector<std::string> sServer(int port, const std::string& name, std::vector<std::string> extra,
                                        bool quiet = true) {
    std::vector<std::string> a = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                  "-key", path(name + ".key"), "-cert", path(name + ".pem"), "-naccept", "1000"};
    if (quiet) a.push_back("-quiet");
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

}  // namespace peers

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

// The DER bytes of the first certificate in a PEM file.
inline std::vector<std::uint8_t> pemToDer(const std::string& pemPath) {
    auto der = run("openssl x509 -in " + pemPath + " -outform DER");
    return {der.begin(), der.end()};
}

// A fresh directory under the system's temp directory, removed with everything
// in it when the object goes.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / (name + "." + std::to_string(getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& file) const { return path_ + "/" + file; }

private:
    std::string path_;
};

inline const std::string rsaKeygen = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048";
inline const std::string ecdsaKeygen = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256";

// Makes prefix+{root,mid,leaf}.{key,pem} in dir, every key from keygen: a
// self-signed root, an intermediate CA it signs, a leaf the intermediate signs.
// Also prefix+midroot.pem (intermediate, root) and prefix+chain.pem (leaf,
// intermediate, root), the forms servers take their chain in.
inline void makeChain(const std::string& dir, const std::string& prefix, const std::string& keygen) {
    const std::string p = prefix;
    run("cd " + dir + " && " + keygen + " -out " + p + "root.key" +
        " && openssl req -new -x509 -key " + p + "root.key -out " + p + "root.pem -days 30 -subj /CN=" + p + "root" +
        " && " + keygen + " -out " + p + "mid.key" +
        " && openssl req -new -key " + p + "mid.key -out " + p + "mid.csr -subj /CN=" + p + "mid" +
        " && printf 'basicConstraints=CA:TRUE\\n' > " + p + "ca.ext" +
        " && openssl x509 -req -in " + p + "mid.csr -CA " + p + "root.pem -CAkey " + p + "root.key -CAcreateserial -out " +
        p + "mid.pem -days 30 -extfile " + p + "ca.ext" +
        " && " + keygen + " -out " + p + "leaf.key" +
        " && openssl req -new -key " + p + "leaf.key -out " + p + "leaf.csr -subj /CN=" + p + "leaf" +
        " && openssl x509 -req -in " + p + "leaf.csr -CA " + p + "mid.pem -CAkey " + p + "mid.key -CAcreateserial -out " +
        p + "leaf.pem -days 30" +
        " && cat " + p + "mid.pem " + p + "root.pem > " + p + "midroot.pem" +
        " && cat " + p + "leaf.pem " + p + "midroot.pem > " + p + "chain.pem");
}

// A directory of keys and certificates, made once per test binary.
//   rsa, ecdsa, ed25519, dsa: self-signed leaves (key.pem, cert.pem, cert.der)
//   root, mid, leaf: an ECDSA chain from makeChain
inline const std::string& certDir() {
    static const ScratchDir scratch("tlstest");
    static const std::string dir = [] {
        const std::string& d = scratch.path();
        auto self = [&](const std::string& name, const std::string& keygen) {
            run("cd " + d + " && " + keygen + " -out " + name + ".key && openssl req -new -x509 -key " + name +
                ".key -out " + name + ".pem -days 30 -subj /CN=" + name + " && openssl x509 -in " + name +
                ".pem -outform DER -out " + name + ".der");
        };
        self("rsa", rsaKeygen);
        self("ecdsa", ecdsaKeygen);
        self("ed25519", "openssl genpkey -algorithm ED25519");
        run("cd " + d + " && openssl dsaparam -out dsap.pem 2048 && openssl gendsa -out dsa.key dsap.pem");
        self("dsa", "true");
        makeChain(d, "", ecdsaKeygen);
        return d;
    }();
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
    // stdoutFile, stderrFile: where the server's output goes (default: nowhere).
    Server(std::vector<std::string> argv, int port, const std::string& stdoutFile = "",
           const std::string& stderrFile = "")
        : port_(port) {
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
            int err = stderrFile.empty() ? devnull : open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        // Up to 10 s: a JVM or an Erlang node on a loaded machine starts slowly.
        for (int i = 0; i < 400 && !(listening_ = canConnect(port)); ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;  // ended before it listened
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~Server() {
        if (pid_ > 0) {
            // Some runtimes shut down slowly on SIGTERM; none may hold the test up.
            kill(pid_, SIGTERM);
            bool gone = false;
            for (int i = 0; i < 200 && !gone; ++i) {
                gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!gone) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (stdin_ >= 0) close(stdin_);
    }
    int port() const { return port_; }
    // False when the port took no connection before the server ended or the wait ran out.
    bool listening() const { return listening_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_;
    bool listening_ = false;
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

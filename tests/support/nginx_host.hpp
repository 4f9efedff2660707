#pragma once

// nginx on loopback serving a built release, for the download benchmarks: the reference content
// host that `curl -o` and the launcher fetch from side by side. Started in the foreground of a
// child process (`daemon off`) with everything of its own (configuration, logs, temporary files)
// under `folder`, and stopped when the object goes. Benchmarks only: tests use TestHost.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace zarvo::testing {

class NginxHost {
public:
    // Serves `release` under "/desktop" on a free loopback port; `limit_rate` is nginx's rate
    // limit per connection in bytes per second, 0 for none.
    NginxHost(std::filesystem::path const& release, std::filesystem::path const& folder,
              std::uint64_t limit_rate)
        : port_(free_port()) {
        std::filesystem::create_directories(folder / "temp");
        auto const config = folder / "nginx.conf";
        std::ofstream out(config);
        auto const dir = folder.string();
        out << "daemon off;\nuser root;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
            << "error_log " << dir << "/error.log;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
            << "  client_body_temp_path " << dir << "/temp/body;\n"
            << "  proxy_temp_path " << dir << "/temp/proxy;\n"
            << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
            << "  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
            << "  scgi_temp_path " << dir << "/temp/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
            << "    location /desktop/ { alias " << release.string() << "/; "
            << (limit_rate > 0 ? "limit_rate " + std::to_string(limit_rate) + ";" : "")
            << " }\n  }\n}\n";
        out.close();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("nginx", "nginx", "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c",
                     config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        wait_until_listening();
    }
    NginxHost(NginxHost const&) = delete;
    NginxHost& operator=(NginxHost const&) = delete;
    ~NginxHost() {
        ::kill(pid_, SIGQUIT);
        ::waitpid(pid_, nullptr, 0);
    }

    std::string base_url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/desktop";
    }
    std::string url_of(std::string const& relative) const { return base_url() + "/" + relative; }

private:
    static int free_port() {
        int const probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(probe);
            throw std::runtime_error("no free port");
        }
        ::close(probe);
        return ntohs(address.sin_port);
    }

    void wait_until_listening() const {
        for (int attempt = 0; attempt < 200; ++attempt) {
            int const probe = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port_));
            bool const up =
                ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(probe);
            if (up) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error("nginx did not start (is it installed? scripts/deps.sh)");
    }

    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace zarvo::testing

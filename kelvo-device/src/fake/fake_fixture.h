#pragma once
// For tests: a fake multiplexer on a private Unix socket (and TCP on 127.0.0.1) and a way to run the
// client's coroutines against it on the same I/O context.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "device/address.h"
#include "device/wire.h"
#include "fake/fake_device.h"

namespace kelvo::fake {

class FakeDeviceTest : public ::testing::Test {
 protected:
  FakeDeviceTest() {
    char tmpl[] = "/tmp/kdevXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = dir_ + "/mux.sock";
    mux_.emplace(io_.get_executor(), FakeOptions{socket_, 0});
    mux_->start();
  }
  ~FakeDeviceTest() override {
    mux_.reset();
    std::filesystem::remove_all(dir_);
  }

  FakeMux& mux() { return *mux_; }
  device::UsbmuxAddress address() const { return device::UnixAddress{socket_}; }
  device::UsbmuxAddress tcp_address() { return device::TcpAddress{"127.0.0.1", mux_->tcp_port()}; }

  // Runs `op` to completion; the fake serves meanwhile on the same context.
  template <class T>
  T run(awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io_, [&]() -> awaitable<void> { out.emplace(co_await std::move(op)); },
                   [&](std::exception_ptr e) {
                     failure = e;
                     io_.stop();
                   });
    io_.restart();
    io_.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  // Short limits so that stalls end quickly; loaded machines still finish well inside them.
  static device::Limits quick() { return device::Limits{std::chrono::seconds(5), std::chrono::milliseconds(700), std::chrono::milliseconds(700)}; }

  asio::io_context io_;
  std::string dir_;
  std::string socket_;
  std::optional<FakeMux> mux_;
};

}  // namespace kelvo::fake

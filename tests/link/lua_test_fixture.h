// A fresh script state per test, with the error sink recording what would be shown.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/lua_api.h"
#include "link/lua_script.h"

namespace kestrum::testing {

class LuaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLuaErrorSink([this](const std::string& m) { errors_.push_back(m); });
    ASSERT_EQ(CreateLuaState(script_), 1);
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrum_lua_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    SetLuaErrorSink(nullptr);
    std::filesystem::remove_all(dir_);
  }

  lua_State* L() { return script_.state(); }

  // Runs a chunk and gives tostring of its first result, or "error: <message>".
  std::string Eval(const std::string& code) {
    lua_settop(L(), 0);
    std::string out;
    if (luaL_loadstring(L(), code.c_str()) != LUA_OK || lua_pcall(L(), 0, 1, 0) != LUA_OK) {
      out = std::string("error: ") + lua_tostring(L(), -1);
    } else {
      out = luaL_tolstring(L(), -1, nullptr);
    }
    lua_settop(L(), 0);
    return out;
  }

  std::string WriteScript(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // Writes and loads a script; fails the test when the load fails.
  void Load(const std::string& text) {
    ASSERT_EQ(LoadLuaScript(script_, WriteScript("script.lua", text)), 1);
    ASSERT_TRUE(errors_.empty()) << errors_.front();
  }

  LuaScript script_;
  std::vector<std::string> errors_;
  std::filesystem::path dir_;
};

}  // namespace kestrum::testing

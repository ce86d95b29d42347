// Two ways to reach a script state: LuaEngineFixture holds one in this process (the library the
// script host runs), LuaFixture a station's script, its state in a script host of its own, with
// the error sink recording what would be shown.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/lua_api.h"
#include "link/lua_engine.h"
#include "link/lua_script.h"
#include "tests/support/temp_dir.h"

namespace kestrum::testing {

class LuaEngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(engine_.Open(&why)) << why;
  }

  lua_State* L() { return engine_.state(); }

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

  LuaEngine engine_;
};

class LuaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLuaErrorSink([this](const std::string& m) { errors_.push_back(m); });
    ASSERT_EQ(CreateLuaState(script_), 1) << (errors_.empty() ? "" : errors_.front());
  }
  void TearDown() override {
    script_.Close(script_.TimeBudgetMs());
    SetLuaErrorSink(nullptr);
  }

  std::string WriteScript(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // Writes and loads a script; fails the test when the load fails.
  void Load(const std::string& text) {
    ASSERT_EQ(LoadLuaScript(script_, WriteScript("script.lua", text)), 1) << (errors_.empty() ? "" : errors_.front());
    ASSERT_TRUE(errors_.empty()) << errors_.front();
  }

  LuaScript script_;
  std::vector<std::string> errors_;
  TempDir tmp_{"kestrum-lua"};
  std::filesystem::path dir_{tmp_.Path()};
};

}  // namespace kestrum::testing

-- A handling machine that speaks text frames.
--   "@S<flags>+"  a cycle: one digit per port, 1 test the port, 0 leave it
--   "@D+"         an auto-download request
-- Answers: "@OK+" at once, "@R<code><code>...+" (two hex digits per port) when the cycle ends,
-- "@TO+" on a time-out, "@DL+" after an auto download.
HexMode = 0

calls = {recv = 0, ack = 0, answer = 0, timeout = 0}

function ConfigPath()
  return "handle.ini"
end

function IsAutoDownload(frame)
  return frame == "@D+", ""
end

function AutoDownload(x)
  return "@DL+"
end

function RecvMessage(frame, mode)
  calls.recv = calls.recv + 1
  local flags = frame:match("^@S(%d*)%+$")
  if not flags then return false, 0, ByteArray.btnew(1, 0) end
  local n = #flags
  local ports = ByteArray.btnew(math.max(n, 1), 0)
  for i = 1, n do ByteArray.btset(ports, i - 1, tonumber(flags:sub(i, i))) end
  return true, n, ports
end

function AckPackage(frame, mode)
  calls.ack = calls.ack + 1
  return "@OK+"
end

function AnswerControler(codes, n, mode)
  calls.answer = calls.answer + 1
  local out = {}
  for i = 0, n - 1 do out[#out + 1] = string.format("%02X", ByteArray.btget(codes, i)) end
  return n, "@R" .. table.concat(out) .. "+"
end

function TimeOut(mode)
  calls.timeout = calls.timeout + 1
  return "@TO+"
end

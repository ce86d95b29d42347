-- A handling machine that speaks hex frames: 00 'S' n flag... 09, one flag byte per port
-- (1 test, 0 leave). The answer is 00 'R' code... 09, one code byte per port.
HexMode = 1

calls = {recv = 0, ack = 0, answer = 0}

function RecvMessage(frame, len, mode)
  calls.recv = calls.recv + 1
  if len < 4 or ByteArray.btget(frame, 1) ~= 0x53 then return false, 0, ByteArray.btnew(1, 0) end
  local n = math.tointeger(ByteArray.btget(frame, 2))
  if n + 4 ~= len then return false, 0, ByteArray.btnew(1, 0) end
  local ports = ByteArray.btnew(math.max(n, 1), 0)
  if n > 0 then ByteArray.btarraycopy(frame, 3, ports, 0, n) end
  return true, n, ports
end

function AckPackage(frame, mode)
  calls.ack = calls.ack + 1
  return "never sent"
end

function AnswerControler(codes, n, mode)
  calls.answer = calls.answer + 1
  local out = ByteArray.btnew(n + 3, 0)
  ByteArray.btset(out, 1, 0x52)
  ByteArray.btarraycopy(codes, 0, out, 2, n)
  ByteArray.btset(out, n + 2, 0x09)
  return n + 3, out
end

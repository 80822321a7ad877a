#!/usr/bin/env bash
# Runs the MCP conformance suite's server scenarios that apply to this server against /mcp of a
# freshly started binary. Usage: conformance.sh <mcp-ondrel> <node 22>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$1
node22=$2
scenarios=(server-initialize ping tools-list dns-rebinding-protection)

root=$(mktemp -d)
log="$root/server.log"
port=$("$node22" -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
"$binary" --stack-root "$root/stack" --host 127.0.0.1 --port "$port" 2>"$log" &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$root"; }
trap cleanup EXIT
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done

passed=0
failed=0
for scenario in "${scenarios[@]}"; do
  if (cd "$root" && timeout 120 "$node22" "$here/node_modules/@modelcontextprotocol/conformance/dist/index.js" \
        server --url "http://localhost:$port/mcp" --scenario "$scenario") >"$root/$scenario.out" 2>&1; then
    passed=$((passed + 1))
    echo "conformance: $scenario ok ($(grep -a 'Passed:' "$root/$scenario.out" | tail -1))"
  else
    failed=$((failed + 1))
    echo "conformance: $scenario FAILED"
    cat "$root/$scenario.out"
  fi
done
echo "conformance: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

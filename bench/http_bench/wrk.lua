-- wrk script of bench/http_bench.sh.
-- HTTP_BENCH_MODE=update: POST a JSON array of HTTP_BENCH_SAMPLES numeric samples
-- (metric HTTP_BENCH_METRIC) to the requested path; pushgateway: POST the same
-- samples in Prometheus' text format; any other mode: plain GET.
-- At the end prints one "RESULT key=value ..." line for the script to read.

local mode = os.getenv("HTTP_BENCH_MODE") or "get"

if mode == "update" then
  local count = tonumber(os.getenv("HTTP_BENCH_SAMPLES") or "10")
  local metric = os.getenv("HTTP_BENCH_METRIC") or "bench.http.push"
  local now = os.time()
  local samples = {}
  for i = 1, count do
    samples[i] = string.format(
      '{"metric":"%s","endpoint":"bench-host","value":%d.5,"tags":"bench=http,slot=%d","timestamp":%d}',
      metric, i, i, now)
  end
  wrk.method = "POST"
  wrk.body = "[" .. table.concat(samples, ",") .. "]"
  wrk.headers["Content-Type"] = "application/json"
elseif mode == "pushgateway" then
  local count = tonumber(os.getenv("HTTP_BENCH_SAMPLES") or "10")
  local metric = string.gsub(os.getenv("HTTP_BENCH_METRIC") or "bench.http.push", "[^%w_]", "_")
  local lines = {}
  for i = 1, count do
    lines[i] = string.format('%s{bench="http",slot="%d"} %d.5\n', metric, i, i)
  end
  wrk.method = "POST"
  wrk.body = table.concat(lines)
  wrk.headers["Content-Type"] = "text/plain; version=0.0.4"
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d non2xx=%d connect=%d read=%d write=%d timeout=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.status, e.connect, e.read, e.write, e.timeout))
end

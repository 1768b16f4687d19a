// The flow store's hot paths: one recorded exchange (begin, body chunks, complete) and the
// listings of a full store, with their summaries and the JSON the dispatcher sends.
#include <benchmark/benchmark.h>

#include "flows/flows.h"

namespace {

namespace flows = kelvo::flows;

flows::FlowStore full_store() {
  auto s = flows::FlowStore::with_caps(2000, 2097152, 67108864);
  for (int i = 0; i < 2000; ++i) {
    auto id = s.begin({"10.0.0.2:5000", i % 3 ? "GET" : "POST", "https", i % 2 ? "api.example" : "cdn.example",
                       "/v1/items/" + std::to_string(i) + "?page=2&token=abcdefghijklmnop", "HTTP/1.1", std::nullopt},
                      {{"user-agent", "bench"}, {"sec-fetch-dest", "empty"}})
                  .flow_id;
    s.set_response(id, i % 5 ? 200 : 404, "HTTP/1.1", {{"content-type", "application/json"}});
    s.append_body(id, true, std::string(512, 'x'));
    s.complete(id, std::nullopt);
  }
  return s;
}

void BM_RecordOneExchange(benchmark::State& state) {
  auto s = flows::FlowStore::with_caps(2000, 2097152, 67108864);
  const std::string chunk(16384, 'b');
  for (auto _ : state) {
    auto id = s.begin({"10.0.0.2:5000", "GET", "https", "api.example", "/v1/items?page=2", "HTTP/1.1", std::nullopt},
                      {{"accept", "*/*"}, {"sec-fetch-dest", "empty"}})
                  .flow_id;
    s.set_response(id, 200, "HTTP/1.1", {{"content-type", "application/json"}});
    for (int i = 0; i < 4; ++i) s.append_body(id, true, chunk);
    benchmark::DoNotOptimize(s.complete(id, std::nullopt));
  }
}
BENCHMARK(BM_RecordOneExchange);

void BM_AppendChunk(benchmark::State& state) {
  auto s = flows::FlowStore::with_caps(2000, 2097152, 67108864);
  auto id = s.begin({}, {}).flow_id;
  const std::string chunk(16384, 'b');
  for (auto _ : state) s.append_body(id, true, chunk);  // past 2 MiB only the total counts
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_AppendChunk);

// What a listing costs under the store's lock: walking, filtering and building summaries.
void BM_ListAll(benchmark::State& state) {
  auto s = full_store();
  for (auto _ : state) benchmark::DoNotOptimize(s.list_since(0, std::nullopt));
}
BENCHMARK(BM_ListAll)->Unit(benchmark::kMicrosecond);

flows::FlowFilter api_filter() {
  flows::FlowFilter f;
  f.host = "API.example";
  f.path_contains = "ITEMS";
  f.status = "2xx";
  return f;
}

void BM_ListFiltered(benchmark::State& state) {
  auto s = full_store();
  auto f = api_filter();
  for (auto _ : state) benchmark::DoNotOptimize(s.list_filtered(0, std::nullopt, f, true));
}
BENCHMARK(BM_ListFiltered)->Unit(benchmark::kMicrosecond);

// The whole answer of "flow.list" for a full store: summaries, their JSON and its text.
void BM_ListAllAsJson(benchmark::State& state) {
  auto s = full_store();
  for (auto _ : state) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& f : s.list_since(0, std::nullopt)) out.push_back(f.to_json());
    benchmark::DoNotOptimize(out.dump());
  }
}
BENCHMARK(BM_ListAllAsJson)->Unit(benchmark::kMillisecond);

// The JSON values of 2000 summaries alone, without the text.
void BM_SummariesToJson(benchmark::State& state) {
  auto s = full_store();
  auto list = s.list_since(0, std::nullopt);
  for (auto _ : state) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& f : list) out.push_back(f.to_json());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SummariesToJson)->Unit(benchmark::kMillisecond);

}  // namespace

// Seal and open throughput of each packet protection for full 32 KiB channel-data packets.
#include "ssh/cipher.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kPayload = 32 * 1024;

struct Algo {
  const char* cipher;
  const char* mac;
};

constexpr Algo kAlgos[] = {
    {"none", nullptr},
    {"chacha20-poly1305@openssh.com", nullptr},
    {"aes128-gcm@openssh.com", nullptr},
    {"aes256-gcm@openssh.com", nullptr},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha2-256"},
};

template <class T>
std::unique_ptr<T> make(const Algo& a) {
  if (std::string(a.cipher) == "none") return T::none();
  const ssh::CipherInfo* c = ssh::find_cipher(a.cipher);
  const ssh::MacInfo* m = a.mac ? ssh::find_mac(a.mac) : nullptr;
  auto r = T::create(*c, m, std::string(c->key_len, 'k'), std::string(c->iv_len, 'i'),
                     m && !c->aead ? std::string(m->key_len, 'm') : std::string());
  if (!r) std::abort();
  return std::move(*r);
}

std::vector<std::uint8_t> packet_buffer() {
  return std::vector<std::uint8_t>(ssh::PacketSealer::header_size() + kPayload + ssh::PacketSealer::kMaxTrailer, 'x');
}

void BM_Seal(benchmark::State& state) {
  const Algo& a = kAlgos[state.range(0)];
  state.SetLabel(a.mac ? std::string(a.cipher) + "+" + a.mac : a.cipher);
  auto sealer = make<ssh::PacketSealer>(a);
  auto buf = packet_buffer();
  std::uint32_t seq = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sealer->seal(seq++, buf.data(), kPayload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// Packets are sealed in batches outside the timed region, since opening consumes them in place and in order.
void BM_Open(benchmark::State& state) {
  const Algo& a = kAlgos[state.range(0)];
  state.SetLabel(a.mac ? std::string(a.cipher) + "+" + a.mac : a.cipher);
  auto sealer = make<ssh::PacketSealer>(a);
  auto opener = make<ssh::PacketOpener>(a);
  constexpr std::size_t kBatch = 64;
  std::vector<std::vector<std::uint8_t>> batch(kBatch, packet_buffer());
  std::uint32_t seal_seq = 0, open_seq = 0;
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (auto& b : batch) sealer->seal(seal_seq++, b.data(), kPayload);
      next = 0;
      state.ResumeTiming();
    }
    std::uint8_t* p = batch[next++].data();
    auto len = opener->packet_length(open_seq, p);
    auto payload = opener->open(open_seq++, p, *len);
    if (!payload) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void all_algos(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < std::size(kAlgos); ++i) b->Arg(static_cast<std::int64_t>(i));
}

BENCHMARK(BM_Seal)->Apply(all_algos);
BENCHMARK(BM_Open)->Apply(all_algos);

}  // namespace

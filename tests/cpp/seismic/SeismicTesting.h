#pragma once

// Small seismic models with the built graph's op names, patch arrays over
// plain vectors, and a generated layered volume whose frequency changes in
// zones along axis 2.

#include <velmora/seismic/SeismicClassifier.h>
#include <velmora/seismic/SeismicEmbedding.h>
#include <velmora/utils/Random.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tovel::seismic::testing {

inline Shape cube(size_t n) { return {n, n, n}; }

// patch_emb 256 at 0.1, emb embedding_dim, a decoder of 64 at 0.25.
inline std::shared_ptr<SeismicEmbedding> smallEmbedding(
    size_t subcube = 16, size_t patch = 4,
    std::optional<size_t> pool = std::nullopt, uint32_t embedding_dim = 8) {
  std::optional<Shape> max_pool;
  size_t patch_dim = patch * patch * patch;
  if (pool) {
    max_pool = cube(*pool);
    patch_dim /= *pool * *pool * *pool;
  }
  size_t per_axis = subcube / patch;
  size_t n_patches = per_axis * per_axis * per_axis;
  ModelPtr model = SeismicEmbedding::buildModel(
      static_cast<uint32_t>(n_patches), static_cast<uint32_t>(patch_dim),
      embedding_dim, 64, 0.25f, 256, 0.1f);
  return std::make_shared<SeismicEmbedding>(cube(subcube), cube(patch),
                                            max_pool, model);
}

// A C-ordered float32 array over values the caller keeps.
inline PatchArray arrayOf(const std::vector<float>& values, size_t n,
                          size_t n_patches, size_t patch_dim) {
  auto f = static_cast<int64_t>(sizeof(float));
  return PatchArray{values.data(),
                    {n, n_patches, patch_dim},
                    {f * static_cast<int64_t>(n_patches * patch_dim),
                     f * static_cast<int64_t>(patch_dim), f}};
}

inline std::vector<float> randomValues(size_t count, uint32_t seed) {
  Mt19937 gen(seed);
  std::vector<float> values(count);
  for (float& v : values) {
    v = uniformFloat(gen) * 2 - 1;
  }
  return values;
}

// sin(2 pi z / P + 0.5 sin(2 pi x / 32)) + 0.3 sin(2 pi y / 16) + noise, with
// x, y, z the coordinates along axes 0, 1, 2 and the period P of the zone of
// z (zones split axis 2 evenly).
struct ZonedVolume {
  ZonedVolume(size_t nx, size_t ny, size_t nz, std::vector<float> periods,
              uint32_t seed)
      : nx(nx), ny(ny), nz(nz), periods(std::move(periods)) {
    Mt19937 gen(seed);
    values.resize(nx * ny * nz);
    const double pi = 3.14159265358979323846;
    for (size_t x = 0; x < nx; x++) {
      for (size_t y = 0; y < ny; y++) {
        for (size_t z = 0; z < nz; z++) {
          double period = this->periods[zone(z)];
          double v = std::sin(2 * pi * z / period +
                              0.5 * std::sin(2 * pi * x / 32.0)) +
                     0.3 * std::sin(2 * pi * y / 16.0) +
                     0.2 * (uniformFloat(gen) * 2 - 1);
          values[(x * ny + y) * nz + z] = static_cast<float>(v);
        }
      }
    }
  }

  size_t zone(size_t z) const { return z * periods.size() / nz; }
  float at(size_t x, size_t y, size_t z) const {
    return values[(x * ny + y) * nz + z];
  }

  size_t nx, ny, nz;
  std::vector<float> periods;
  std::vector<float> values;
};

// Subcubes cut at a step, each as its row-major patches (k fastest, in
// patches and in voxels), optionally block max-pooled.
struct Subcubes {
  std::vector<float> patches;
  std::vector<SubcubeMetadata> metadata;
  std::vector<uint32_t> classes;
  size_t n = 0, n_patches = 0, patch_dim = 0;

  PatchArray array() const { return arrayOf(patches, n, n_patches, patch_dim); }
};

inline Subcubes cutSubcubes(const ZonedVolume& volume, const std::string& name,
                            size_t subcube, size_t patch, size_t pool,
                            size_t step) {
  Subcubes out;
  size_t per = subcube / patch;
  size_t pooled = patch / pool;
  out.n_patches = per * per * per;
  out.patch_dim = pooled * pooled * pooled;
  for (size_t x0 = 0; x0 + subcube <= volume.nx; x0 += step) {
    for (size_t y0 = 0; y0 + subcube <= volume.ny; y0 += step) {
      for (size_t z0 = 0; z0 + subcube <= volume.nz; z0 += step) {
        out.metadata.emplace_back(name, x0, y0, z0);
        out.classes.push_back(
            static_cast<uint32_t>(volume.zone(z0 + subcube / 2)));
        for (size_t pi = 0; pi < per; pi++) {
          for (size_t pj = 0; pj < per; pj++) {
            for (size_t pk = 0; pk < per; pk++) {
              for (size_t a = 0; a < pooled; a++) {
                for (size_t b = 0; b < pooled; b++) {
                  for (size_t c = 0; c < pooled; c++) {
                    float best = -1e30f;
                    for (size_t u = 0; u < pool * pool * pool; u++) {
                      size_t x = x0 + pi * patch + a * pool + u / (pool * pool);
                      size_t y = y0 + pj * patch + b * pool + (u / pool) % pool;
                      size_t z = z0 + pk * patch + c * pool + u % pool;
                      best = std::max(best, volume.at(x, y, z));
                    }
                    out.patches.push_back(best);
                  }
                }
              }
            }
          }
        }
        out.n++;
      }
    }
  }
  return out;
}

// Every parameter of an op, concatenated.
inline std::vector<float> parametersOf(const OpPtr& op) {
  std::vector<float> all;
  for (std::vector<float>* p : op->parameters()) {
    all.insert(all.end(), p->begin(), p->end());
  }
  return all;
}

inline std::vector<float> valuesOf(const TensorPtr& tensor) {
  size_t count = tensor->batchSize() * *tensor->nonzeros();
  return std::vector<float>(tensor->activationsPtr(),
                            tensor->activationsPtr() + count);
}

}  // namespace velmora::tovel::seismic::testing

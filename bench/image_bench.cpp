// Preparing a 12-megapixel phone photo for the model, per image inside a
// warm process, against two baselines measured in the same run: Pillow in
// one warm Python process (exif_transpose, RGB, Lanczos, JPEG 85), and a
// bare full-size decode with libjpeg-turbo (the floor of any full decode).
// The photo is cut from a real photograph of Debian's mate-backgrounds and
// tagged with an EXIF quarter turn; PNG and WEBP copies are timed too.
// Prints medians, ratios, added peak memory, output size and PSNR against
// Pillow's output.
#include <turbojpeg.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/atomic_file.h"
#include "support/image_prep.h"
#include "support/vips_runtime.h"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

using pagelark::bench::median;
using pagelark::bench::seconds_since;

namespace {

// Untimed runs before measuring, so first-use costs such as cold caches and lazy setup stay out of
// the medians.
constexpr int WARMUPS = 5;
// Nine timed runs, so `median` takes sorted index 4, the fifth-fastest.
constexpr int RUNS = 9;
// The source photo is 5640x3172. The bench skips itself when the file is absent.
const char* const SOURCE_PHOTO = "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg";

// Runs `work` WARMUPS times without timing, then RUNS times with each run timed on its own. It
// returns the median in seconds.
template <typename F>
double median_seconds(F&& work) {
  for (int i = 0; i < WARMUPS; ++i) work();
  std::vector<double> times;
  for (int i = 0; i < RUNS; ++i) {
    const auto start = SteadyClock::now();
    work();
    times.push_back(std::chrono::duration<double>(SteadyClock::now() - start).count());
  }
  return median(times);
}

// Returns the number on the first /proc/self/status line that begins with `field`, in kB, or 0 if
// no line matches. `rfind(field, 0) == 0` is a prefix test. Skipping strlen(field) + 1 characters
// passes the name and the tab, and atol skips any spaces before the digits.
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return 0;
}

// Peak resident memory that one preparation adds to a fresh process with
// the image library started, in MiB: run in a child (this program with
// --peak), since a warm process keeps freed memory and would show nothing.
double added_peak_mib(const std::string& self, const fs::path& image) {
  // The child is this same program in its --peak mode. It prints one number, which fscanf below
  // reads.
  const std::string command = self + " --peak " + image.string();
  FILE* pipe = popen(command.c_str(), "r");
  double mib = NAN;
  // The result stays NaN if popen fails or the child's output does not start with a number.
  if (pipe && std::fscanf(pipe, "%lf", &mib) != 1) mib = NAN;
  if (pipe) pclose(pipe);
  return mib;
}

// Starts the image library before resetting the peak, so library startup is not counted. It then
// takes current RSS and prepares one image. The printed MiB is peak minus that RSS; for example,
// 30720 kB before and a peak of 81920 kB prints 50.0.
int measure_peak(const char* image) {
  pagelark::ensure_vips();
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak (VmHWM)
  const long before = status_kb("VmRSS:");
  pagelark::prepare_jpeg(image, 1600, 85);
  std::printf("%.1f\n", (status_kb("VmHWM:") - before) / 1024.0);
  return 0;
}

// Turns a nonzero libvips status into the library's error, labelled with the step that failed.
void check(int status, const char* what) {
  if (status != 0) pagelark::throw_vips_error(what);
}

// The test photos: 4032x3024 cut from a real photograph, tagged to be shown
// turned by a quarter turn, as JPEG (about 4.7 MB), PNG and WEBP.
void make_photos(const fs::path& dir) {
  VipsImage* source = nullptr;
  VipsImage* cut = nullptr;
  VipsImage* tagged = nullptr;
  check(vips_jpegload(SOURCE_PHOTO, &source, nullptr), "load source photo");
  // A 4032x3024 window at offset (804, 74) stays inside the 5640x3172 source: 804 + 4032 = 4836
  // and 74 + 3024 = 3098.
  check(vips_crop(source, &cut, 804, 74, 4032, 3024, nullptr), "crop");
  // The orientation tag is set on a copy rather than on the cropped image itself.
  check(vips_copy(cut, &tagged, nullptr), "copy");
  // EXIF orientation 6 asks viewers to turn the image a quarter turn. A preparation that honours
  // it turns 4032x3024 into 3024x4032 upright, and fitting the longest side to 1600 gives
  // 1600/4032 × 3024 = 1200, the 1200x1600 in the printed aims.
  vips_image_set_int(tagged, VIPS_META_ORIENTATION, 6);
  check(vips_jpegsave(tagged, (dir / "photo.jpg").c_str(), "Q", 90, nullptr), "save jpeg");
  check(vips_pngsave(tagged, (dir / "photo.png").c_str(), "compression", 6, nullptr), "save png");
  check(vips_webpsave(tagged, (dir / "photo.webp").c_str(), "Q", 90, nullptr), "save webp");
  // All three images are released only after every save has used `tagged`.
  for (VipsImage* i : {source, cut, tagged}) g_object_unref(i);
}

// Takes arguments runs, output folder, then paths. For each path it does five warm-ups and `runs`
// timed preparations, writes the last output as pillow-<name>.jpg, and prints one JSON line with
// the median. A final line gives peak process memory from ru_maxrss, which Linux reports in KiB,
// hence the division by 1024.
const char* const PILLOW_SCRIPT = R"PY(
import io, json, resource, statistics, sys, time
from PIL import Image, ImageOps
runs, out_dir, paths = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
def prepare(path):
    with Image.open(path) as im:
        im = ImageOps.exif_transpose(im).convert("RGB")
        longest = max(im.size)
        if longest > 1600:
            r = 1600 / longest
            im = im.resize((round(im.width * r), round(im.height * r)), Image.LANCZOS)
        buf = io.BytesIO()
        im.save(buf, "JPEG", quality=85)
        return buf.getvalue()
for path in paths:
    for _ in range(5):
        prepare(path)
    times = []
    for _ in range(runs):
        t = time.perf_counter(); data = prepare(path); times.append(time.perf_counter() - t)
    name = path.rsplit("/", 1)[-1]
    open(f"{out_dir}/pillow-{name}.jpg", "wb").write(data)
    print(json.dumps({"file": name, "median": statistics.median(times)}))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"peak_mib": before / 1024}))
)PY";

// Decodes both JPEGs to raw pixel bytes and compares them byte by byte. It returns NaN when either
// fails to decode or the sizes differ.
double psnr(const std::string& a_jpeg, const std::string& b_jpeg) {
  VipsImage* a = vips_image_new_from_buffer(a_jpeg.data(), a_jpeg.size(), "", nullptr);
  VipsImage* b = vips_image_new_from_buffer(b_jpeg.data(), b_jpeg.size(), "", nullptr);
  if (!a || !b || vips_image_get_width(a) != vips_image_get_width(b) ||
      vips_image_get_height(a) != vips_image_get_height(b)) {
    return NAN;
  }
  size_t na = 0, nb = 0;
  auto* pa = static_cast<unsigned char*>(vips_image_write_to_memory(a, &na));
  auto* pb = static_cast<unsigned char*>(vips_image_write_to_memory(b, &nb));
  double sum = 0;
  // Only the shorter buffer's length is compared, so differing band counts do not read past either
  // buffer.
  for (size_t i = 0; i < std::min(na, nb); ++i) {
    const double d = double(pa[i]) - double(pb[i]);
    sum += d * d;
  }
  g_free(pa);
  g_free(pb);
  g_object_unref(a);
  g_object_unref(b);
  const double mse = sum / static_cast<double>(std::min(na, nb));
  // For example, an MSE of 6.5 gives 10 × log10(65025 / 6.5) ≈ 40.0 dB. Identical images give an
  // MSE of 0 and an infinite result.
  return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

int main(int argc, char** argv) {
  // The child started by added_peak_mib takes this branch before any other setup, so its memory
  // holds only the library and one preparation.
  if (argc == 3 && std::string(argv[1]) == "--peak") return measure_peak(argv[2]);
  // A missing photo is reported but exits with 0, so a machine without it does not fail the whole
  // benchmark run.
  if (!fs::exists(SOURCE_PHOTO)) {
    std::printf("image bench skipped: %s is missing (install mate-backgrounds)\n", SOURCE_PHOTO);
    return 0;
  }
  pagelark::ensure_vips();
  char pattern[] = "/tmp/pagelark-image-bench-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  make_photos(dir);
  const std::vector<std::string> names = {"photo.jpg", "photo.png", "photo.webp"};

  // Pillow, one warm process, same images, same run.
  std::string command = "/usr/bin/python3 - " + std::to_string(RUNS) + " " + dir.string();
  // The command is first built as "/usr/bin/python3 - 9 <dir> <paths>".
  for (const auto& n : names) command += " " + (dir / n).string();
  const fs::path script = dir / "pillow.py";
  pagelark::write_file(script, PILLOW_SCRIPT);
  // `find(" - ") + 2` points at the space after the dash, so the substring keeps " 9 <dir>
  // <paths>", and the command becomes "/usr/bin/python3 <script> 9 <dir> <paths>".
  command = "/usr/bin/python3 " + script.string() + command.substr(command.find(" - ") + 2);
  FILE* pipe = popen(command.c_str(), "r");
  std::map<std::string, double> pillow;
  double pillow_peak = 0;
  char line[512];
  while (pipe && std::fgets(line, sizeof line, pipe)) {
    char file[64];
    double value = 0;
    // The format strings match json.dumps' default ", " and ": " separators. A file name is cut at
    // 63 characters to fit `file`.
    if (std::sscanf(line, "{\"file\": \"%63[^\"]\", \"median\": %lf}", file, &value) == 2) pillow[file] = value;
    if (std::sscanf(line, "{\"peak_mib\": %lf}", &value) == 1) pillow_peak = value;
  }
  if (pipe) pclose(pipe);

  // libjpeg-turbo: a bare full-size decode of the same JPEG.
  const std::string jpeg = pagelark::read_file(dir / "photo.jpg");
  // The header gives the stored size, 4032x3024, not the turned one. The buffer holds 3 bytes per
  // pixel, 4032 × 3024 × 3 = 36,578,304 bytes.
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &width, &height,
                      &subsampling, &colorspace);
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  // A pitch of 0 means rows are packed at width × 3 bytes. Each run decodes the full image into
  // the same buffer.
  const double turbo = median_seconds([&] {
    tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(), width, 0,
                  height, TJPF_RGB, 0);
  });
  tjDestroy(decoder);

  std::printf("photo: %dx%d JPEG of %.1f MB, EXIF quarter turn; %d runs after %d warm-ups, median\n", width, height,
              jpeg.size() / 1e6, RUNS, WARMUPS);
  std::printf("libjpeg-turbo full decode: %.1f ms; Pillow peak process memory %.0f MiB\n", turbo * 1000, pillow_peak);
  for (const auto& name : names) {
    pagelark::PreparedImage prepared;
    // `prepared` keeps the last run's result for the size printout and the PSNR.
    const double ours = median_seconds([&] { prepared = pagelark::prepare_jpeg(dir / name, 1600, 85); });
    // /proc/self/exe resolves to this binary, so the child runs the same code.
    const double peak = added_peak_mib(fs::read_symlink("/proc/self/exe").string(), dir / name);
    std::string pillow_output;
    // Any failure to read Pillow's output leaves the string empty, and the PSNR then prints as
    // nan.
    try {
      pillow_output = pagelark::read_file(dir / ("pillow-" + name + ".jpg"));
    } catch (const std::exception&) {
    }
    // With no Pillow median, the ratios against Pillow print as nan instead of stopping the run.
    const double p = pillow.count(name) ? pillow[name] : NAN;
    std::printf(
        "%-10s ours %.1f ms | Pillow %.1f ms (%.1fx faster) | vs libjpeg-turbo decode %.2fx | added peak "
        "%.1f MiB | output %dx%d | PSNR vs Pillow %.1f dB\n",
        name.c_str(), ours * 1000, p * 1000, p / ours, ours / turbo, peak, prepared.width, prepared.height,
        pillow_output.empty() ? NAN : psnr(prepared.jpeg, pillow_output));
    using pagelark::bench::ms;
    // The text after the first dot, for example "webp" from "photo.webp".
    const std::string format = name.substr(name.find('.') + 1);
    if (format == "jpg") {
      pagelark::bench::table_row("Prepare a 12 MP JPEG for the model", ms(ours), "libjpeg-turbo full decode " + ms(turbo),
                                 ours / turbo, "<= 2");
      char peak_text[32];
      std::snprintf(peak_text, sizeof peak_text, "%.1f MiB", peak);
      // The ratio column is the share of the 56 MiB budget; 42 MiB prints 0.75.
      pagelark::bench::table_row("Prepare a 12 MP JPEG: added peak memory", peak_text, "budget 56 MiB", peak / 56,
                                 "<= 1");
    }
    const char* aim = format == "jpg" ? ">= 3" : format == "png" ? ">= 2" : ">= 2.5";
    pagelark::bench::table_row("Prepare a 12 MP " + format + ", speed-up over Pillow", ms(ours), "Pillow " + ms(p),
                               p / ours, aim);
  }
  std::printf(
      "aims (JPEG): <= 2.0x the libjpeg-turbo decode, >= 3x faster than Pillow, <= 56 MiB added, 1200x1600, "
      ">= 38 dB; PNG >= 2x and WEBP >= 2.5x faster than Pillow\n");
  // Removes the test photos, the script and Pillow's outputs together.
  fs::remove_all(dir);
  return 0;
}

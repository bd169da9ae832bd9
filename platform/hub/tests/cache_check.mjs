// Reads a hub cache with the hub's own JavaScript client, independently of
// the program's code, and prints what it found as one JSON line.
//   node cache_check.mjs scan <cacheDir> <repo> <file> <commit>
//     lists the cache and looks the file up at the commit (disk only)
//   node cache_check.mjs fetch <cacheDir> <repo> <file> <hubUrl>
//     downloads the file into the cache from the given hub
import { createRequire } from "node:module";
import { readFile } from "node:fs/promises";

const require = createRequire(process.env.HUB_DEPS + "/");
const hub = require("@huggingface/hub");

const [mode, cacheDir, repo, file, extra] = process.argv.slice(2);

if (mode === "scan") {
  const info = await hub.scanCacheDir(cacheDir);
  const repos = info.repos.map((r) => ({
    id: r.id.name,
    type: r.id.type,
    revisions: r.revisions.map((v) => ({
      commit: v.commitOid,
      refs: v.refs,
      files: v.files.map((f) => ({ path: f.path, blob: f.blob.path, size: f.blob.size })),
    })),
  }));
  // With a commit for revision, the look-up answers from the disk alone.
  const local = await hub.downloadFileToCacheDir({
    repo,
    path: file,
    revision: extra,
    cacheDir,
    hubUrl: "http://127.0.0.1:9",
  });
  const content = await readFile(local);
  console.log(JSON.stringify({ repos, warnings: info.warnings.map(String), local, size: content.length }));
} else if (mode === "fetch") {
  const local = await hub.downloadFileToCacheDir({ repo, path: file, cacheDir, hubUrl: extra });
  console.log(JSON.stringify({ local }));
} else {
  console.error("unknown mode " + mode);
  process.exit(2);
}

// Render projects: folders under the renders folder. Navigation never climbs
// above the renders folder, and a new project's name is one folder name.

const rendersPattern = /QIRO\/renders\/?$/;

export function isRendersRoot(path: string, rendersRoot?: string): boolean {
  return path === "/" || path === "" || rendersPattern.test(path) || (rendersRoot !== undefined && path === rendersRoot);
}

// The folder holding the renders folder's projects, learned from a listing
// of the projects at the top.
export function rendersRootOf(projects: readonly string[]): string | undefined {
  const first = projects[0];
  if (first === undefined || !first.includes("/")) return undefined;
  return first.slice(0, first.lastIndexOf("/"));
}

// The project ".." leads to: the folder above, but never above the renders
// folder, which is "/".
export function nextProject(current: string, value: string, rendersRoot?: string): string {
  if (value !== "..") return value;
  if (isRendersRoot(current, rendersRoot)) return "/";
  const cut = current.lastIndexOf("/");
  const parent = cut > 0 ? current.slice(0, cut) : "/";
  if (isRendersRoot(parent, rendersRoot)) return "/";
  if (rendersRoot !== undefined && !parent.startsWith(`${rendersRoot}/`)) return "/";
  return parent;
}

export function projectLabel(value: string): string {
  if (/QIRO\/renders\/?$/.test(value)) return "/";
  const name = value.includes("/") ? value.slice(value.lastIndexOf("/") + 1) : value;
  return name === "" ? "/" : name;
}

const badName = /[/\\\0]/;

// Null when the name is usable, else the reason it is not.
export function projectNameProblem(name: string): string | null {
  const trimmed = name.trim();
  if (trimmed === "") return "Enter a project name.";
  if (trimmed === "." || trimmed === ".." || badName.test(trimmed)) {
    return "A project name is one folder name: no slashes, and not \".\" or \"..\".";
  }
  return null;
}

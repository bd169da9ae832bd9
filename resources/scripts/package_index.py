"""Checks, in a few seconds, that the package index pip is about to use
answers at all, so that a machine without it fails the set-up at once
instead of after pip's retries. The index is the one pip would take:
PIP_INDEX_URL, else "index-url" of pip's configuration files (the [install]
section over [global], later files over earlier ones), else PyPI. With
PIP_NO_INDEX (or "no-index" in the configuration) pip installs from local
links only and nothing is checked. Any HTTP answer counts as reachable, and
so does a TLS failure (pip judges certificates with its own settings).

Exit status 0 when pip may go on, 3 when the index cannot be reached (the
reason on standard error). Usage: package_index.py
"""

import configparser
import os
import socket
import ssl
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

DEFAULT_INDEX = "https://pypi.org/simple"
UNREACHABLE = 3
# Each socket operation, and the whole check (name look-up included).
SOCKET_SECONDS = 5.0
TOTAL_SECONDS = 8.0


def truthy(text):
    return text.strip().lower() in ("1", "true", "yes", "on", "y")


def config_files():
    # The order pip reads them in; later ones win.
    dirs = os.environ.get("XDG_CONFIG_DIRS", "/etc/xdg").split(":")
    files = [os.path.join(d, "pip", "pip.conf") for d in dirs if d] + ["/etc/pip.conf"]
    home = os.path.expanduser("~")
    files.append(os.path.join(home, ".pip", "pip.conf"))
    files.append(os.path.join(os.environ.get("XDG_CONFIG_HOME", os.path.join(home, ".config")), "pip", "pip.conf"))
    chosen = os.environ.get("PIP_CONFIG_FILE")
    if chosen == os.devnull:
        return []
    if chosen:
        files.append(chosen)
    return files


def configured(key):
    value = None
    parser = configparser.RawConfigParser()
    for path in config_files():
        try:
            parser.read(path)
        except (configparser.Error, OSError, UnicodeDecodeError):
            continue
    for section in ("global", "install"):
        if not parser.has_section(section):
            continue
        for name in (key, key.replace("-", "_")):
            if parser.has_option(section, name):
                value = parser.get(section, name)
    return value


def setting(env, key):
    if env in os.environ:
        return os.environ[env]
    return configured(key)


# The address without user name and password: what is shown, and what is
# asked (any answer counts, so no credentials are needed).
def without_credentials(url):
    try:
        parts = urllib.parse.urlsplit(url)
        host = parts.hostname or ""
        if ":" in host:
            host = f"[{host}]"
        if parts.port:
            host = f"{host}:{parts.port}"
    except ValueError:
        return None
    return urllib.parse.urlunsplit((parts.scheme, host, parts.path, parts.query, ""))


def probe(url, proxy, outcome):
    handlers = []
    if proxy:
        handlers.append(urllib.request.ProxyHandler({"http": proxy, "https": proxy}))
    opener = urllib.request.build_opener(*handlers)
    request = urllib.request.Request(url, method="HEAD", headers={"User-Agent": "qiro-setup"})
    try:
        with opener.open(request, timeout=SOCKET_SECONDS):
            pass
        outcome.append(None)
    except urllib.error.HTTPError:
        outcome.append(None)
    except urllib.error.URLError as e:
        reason = e.reason
        if isinstance(reason, ssl.SSLError):
            outcome.append(None)
        elif isinstance(reason, socket.timeout) or isinstance(reason, TimeoutError):
            outcome.append("no answer within %g seconds" % SOCKET_SECONDS)
        elif isinstance(reason, OSError) and reason.strerror:
            outcome.append(reason.strerror.lower())
        else:
            outcome.append(str(reason))
    except ssl.SSLError:
        outcome.append(None)
    except (socket.timeout, TimeoutError):
        outcome.append("no answer within %g seconds" % SOCKET_SECONDS)
    except (OSError, ValueError) as e:
        outcome.append(str(e))


def main():
    no_index = setting("PIP_NO_INDEX", "no-index")
    if no_index is not None and truthy(no_index):
        print("Installing without a package index (no-index is set)")
        return 0
    index = setting("PIP_INDEX_URL", "index-url") or DEFAULT_INDEX
    index = index.split()[0] if index.split() else DEFAULT_INDEX
    shown = without_credentials(index)
    if shown is None or urllib.parse.urlsplit(shown).scheme not in ("http", "https"):
        # A local index (file:), or an address pip may read otherwise.
        print(f"The package index {shown or '(as configured)'} is not checked")
        return 0
    outcome = []
    worker = threading.Thread(target=probe, args=(shown, setting("PIP_PROXY", "proxy"), outcome), daemon=True)
    worker.start()
    worker.join(TOTAL_SECONDS)
    if worker.is_alive():
        reason = "no answer within %g seconds" % TOTAL_SECONDS
    else:
        reason = outcome[0] if outcome else "the check failed"
    if reason is None:
        print(f"The package index {shown} answers")
        return 0
    print(f"The package index {shown} cannot be reached ({reason})", file=sys.stderr)
    return UNREACHABLE


if __name__ == "__main__":
    sys.exit(main())

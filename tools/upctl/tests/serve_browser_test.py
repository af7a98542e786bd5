#!/usr/bin/env python3
"""upctl serve in a real headless browser: the page opened with its token finds one user among
20,000 by part of its name, an edit on the page is what `upctl read` reads, another process's
`upctl set` appears on the open page without reloading and in its list of recent commits, a
hostile value shows as text, a value with a lone surrogate shows as upctl shows it and is
removed and edited by its own units, and requests without the token or from another site are
refused. A screenshot of each page is kept.

    serve_browser_test.py UPCTL SCREENSHOT_FOLDER

Exits 77 (skipped) where the browser, its driver or Selenium is missing.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("skipped: python3-selenium is not installed")
    sys.exit(77)

UPCTL, SHOTS = sys.argv[1], sys.argv[2]
HOSTILE = "<img src=x onerror=alert(1)>"
# Generous: a loaded machine may be slow; what the page takes is a figure, not a condition.
DEADLINE = 30
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what)
    return condition


def upctl(db, *args):
    return subprocess.run([UPCTL, "--db", db, "--context", "Plant1", *args], capture_output=True, text=True, check=False)


def browser_paths():
    for browser in ("chromium", "chromium-browser"):
        found = shutil.which(browser)
        if found:
            return found, shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return None, None


def start_server(db, folder):
    out = open(os.path.join(folder, "serve.out"), "w+")
    err = open(os.path.join(folder, "serve.err"), "w+")
    process = subprocess.Popen([UPCTL, "--db", db, "--context", "Plant1", "serve", "--listen", "127.0.0.1:0"],
                               stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    for _ in range(3000):
        out.seek(0)
        text = out.read()
        if "\n" in text:
            return process, text.split(" at ", 1)[1].strip()
        if process.poll() is not None:
            break
        time.sleep(0.02)
    err.seek(0)
    raise SystemExit("upctl serve printed no address: " + err.read())


def wait(driver, what, condition):
    try:
        return WebDriverWait(driver, DEADLINE, poll_frequency=0.02).until(lambda d: condition())
    except TimeoutException:
        check(False, what)
        return None


# Read in one script, since the page may redraw between two calls of the driver.
def text_of(driver, selector):
    return driver.execute_script("const e = document.querySelector(arguments[0]); return e ? e.textContent : ''",
                                 selector)


def newest_commit(driver):
    """The first row of the recent commits, or None while there is none."""
    return driver.execute_script(
        "const row = document.querySelector('#commits tr'); if (!row) return null;"
        "const cells = Array.from(row.cells).map(c => c.textContent);"
        "return {revision: Number(cells[0]), time: cells[1], writer: cells[2], users: cells[3]}")


def chip(driver, shown):
    """The value chip that shows `shown` (its text as the page holds it, as values_shown reads
    it), looked for again while the profile is drawn anew, as a live change may do."""
    deadline = time.monotonic() + 10
    while True:
        try:
            for found in driver.find_elements(By.CSS_SELECTOR, "#keys .value"):
                if found.find_element(By.CSS_SELECTOR, ".text").get_attribute("textContent") == shown:
                    return found
        except StaleElementReferenceException:
            pass
        if time.monotonic() > deadline:
            raise AssertionError(f"no value shows {shown}: {values_shown(driver)}")
        time.sleep(0.05)


def values_shown(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#keys .value .text')).map(e => e.textContent)")


class AttackerPage(http.server.BaseHTTPRequestHandler):
    """Another site's page that tries to change the store: a form post and a fetch with a header."""
    target = ""

    def do_GET(self):
        body = f"""<!DOCTYPE html><html><body>
<form id="f" method="POST" action="{self.target}/api/change" enctype="text/plain">
<input name='{{"op":"remove-user","user":"maria.schneider","x":"' value='"}}'></form>
<p id="fetched">waiting</p>
<script>
fetch("{self.target}/api/change", {{method: "POST", credentials: "include",
  headers: {{"Content-Type": "application/json", "X-Upctl-Token": "guess"}},
  body: JSON.stringify({{op: "remove-user", user: "maria.schneider"}})}})
  .then(r => {{ document.getElementById("fetched").textContent = "answered " + r.status; }})
  .catch(e => {{ document.getElementById("fetched").textContent = "blocked"; }})
  .finally(() => document.getElementById("f").submit());
</script></body></html>""".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    browser, driver_path = browser_paths()
    if browser is None or not os.path.exists(driver_path):
        print("skipped: chromium and chromium-driver are not installed")
        return 77
    os.makedirs(SHOTS, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="upctl-browser-")
    db = os.path.join(folder, "profiles.db")
    users = {f"user-{i:05d}": {"language": ["de-DE" if i % 2 else "en-GB"], "favourites": [f"Trend{i % 40}"]}
             for i in range(20000)}
    users["maria.schneider"] = {"language": ["de-DE"], "favourites": ["Alarms", "Trend1"]}
    users["mallory"] = {"note": [HOSTILE, "plain"]}
    # json.dump writes each lone surrogate as its escape, as export --json does.
    users["lone.units"] = {"note": ["a\ud800b", "a\udbffb", "plain"]}
    with open(os.path.join(folder, "users.json"), "w") as file:
        json.dump({"context": "Plant1", "users": users}, file)
    made = upctl(db, "import", os.path.join(folder, "users.json"))
    if made.returncode != 0:
        raise SystemExit("the test's store could not be made: " + made.stderr)

    server, url = start_server(db, folder)
    base = url.split("/?", 1)[0]
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,860", "--no-first-run", f"--user-data-dir={folder}/chrome"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    attacker = None
    try:
        # Without the token nothing answers.
        for path in ("/", "/api/users", "/app.js"):
            try:
                urllib.request.urlopen(base + path, timeout=DEADLINE)
                check(False, f"{path} without the token was answered")
            except urllib.error.HTTPError as error:
                check(error.code == 403, f"{path} without the token: {error.code}, not 403")
        driver.get(base + "/")
        check("open the address" in driver.find_element(By.TAG_NAME, "body").text, "the page without the token is refused")

        # With it, the page opens and the token leaves the address.
        driver.get(url)
        check("token=" not in driver.current_url, "the token left the address bar")
        wait(driver, "the list counts 20,003 users", lambda: "of 20003 users" in text_of(driver, "#count"))
        wait(driver, "the page is live", lambda: text_of(driver, "#live") == "live")
        driver.save_screenshot(os.path.join(SHOTS, "browse.png"))

        # One user among 20,000 by part of its name.
        driver.find_element(By.ID, "search").send_keys("SCHNEI")
        wait(driver, "the search finds one user", lambda: text_of(driver, "#count") == "1–1 of 1 user" and
             text_of(driver, "#users .user") == "maria.schneider")
        driver.find_element(By.CSS_SELECTOR, "#users .user").click()
        wait(driver, "maria's profile opens", lambda: text_of(driver, "#profile-name") == "maria.schneider")
        check(values_shown(driver) == ["Alarms", "Trend1", "de-DE"], f"maria's values: {values_shown(driver)}")

        # An edit on the page is what another process reads.
        driver.find_element(By.ID, "add-key").send_keys("color")
        driver.find_element(By.ID, "add-values").send_keys("Teal")
        driver.find_element(By.ID, "add").click()
        wait(driver, "the edit is committed", lambda: "committed" in text_of(driver, "#message"))
        read = upctl(db, "read", "maria.schneider", "color")
        check(read.stdout == "Teal\n", f"upctl read after the edit: {read.stdout!r} {read.stderr!r}")
        driver.save_screenshot(os.path.join(SHOTS, "edited.png"))

        # A failure shows the component's reason.
        driver.find_element(By.ID, "add-key").clear()
        driver.find_element(By.ID, "add-key").send_keys("shape")
        driver.find_element(By.ID, "set").click()
        wait(driver, "a failed set says why",
             lambda: text_of(driver, "#message") == "not found (0x8000001C): key shape of user maria.schneider")

        # Another process's set appears on the open page, marked, without reloading, and its
        # commit heads the list of recent commits: who, when, which user.
        wait(driver, "the page's own commit is listed", lambda: newest_commit(driver) is not None)
        before = newest_commit(driver) or {"revision": 0}
        driver.execute_script("window.notReloaded = true")
        started = time.monotonic()
        upctl(db, "set", "maria.schneider", "color", "Red")
        shown = wait(driver, "another process's set appears", lambda: "Red" in values_shown(driver))
        if shown:
            print(f"figure: another process's commit shown on the open page after {(time.monotonic() - started) * 1000:.0f} ms")
        check(driver.execute_script("return window.notReloaded === true"), "the page did not reload")
        check(len(driver.find_elements(By.CSS_SELECTOR, "#profile.changed, #users li.changed")) > 0,
              "what changed is marked")
        wait(driver, "the other process's commit heads the recent commits",
             lambda: (newest_commit(driver) or {}).get("revision", 0) > before["revision"])
        listed = newest_commit(driver) or {}
        history = json.loads(upctl(db, "history", "--last", "1", "--json").stdout)["commits"][0]
        check(listed == {"revision": history["revision"], "time": history["time"], "writer": history["writer"],
                         "users": "maria.schneider"}, f"the newest commit listed: {listed}, upctl history: {history}")
        check("@" in listed.get("writer", "") and " upctl" in listed.get("writer", ""),
              f"the writer names the account, the machine and the program: {listed}")
        driver.execute_script("document.getElementById('commits-view').scrollIntoView()")
        driver.find_element(By.ID, "commits-view").screenshot(os.path.join(SHOTS, "commits.png"))

        # A hostile value shows as text.
        search = driver.find_element(By.ID, "search")
        search.clear()
        search.send_keys("mallory")
        wait(driver, "mallory is found", lambda: text_of(driver, "#count") == "1–1 of 1 user" and
             text_of(driver, "#users .user") == "mallory")
        driver.find_element(By.CSS_SELECTOR, "#users .user").click()
        wait(driver, "mallory's profile opens", lambda: text_of(driver, "#profile-name") == "mallory")
        check(HOSTILE in values_shown(driver), f"the hostile value shows as text: {values_shown(driver)}")
        check(not driver.find_elements(By.CSS_SELECTOR, "#profile img"), "no element was made of the value")
        driver.save_screenshot(os.path.join(SHOTS, "user.png"))
        try:
            driver.switch_to.alert
            check(False, "the hostile value ran a script")
        except NoAlertPresentException:
            pass

        # Units without a character of their own show as upctl shows them, marked, and a change
        # names exactly those units: the value beside, one unit apart, stays.
        search.clear()
        search.send_keys("lone.units")
        wait(driver, "the user with lone surrogates is found", lambda: text_of(driver, "#users .user") == "lone.units")
        driver.find_element(By.CSS_SELECTOR, "#users .user").click()
        wait(driver, "its profile opens", lambda: text_of(driver, "#profile-name") == "lone.units")
        check(values_shown(driver) == ["a\\uD800b", "a\\uDBFFb", "plain"], f"the lone surrogates shown: {values_shown(driver)}")
        units = driver.execute_script("return Array.from(document.querySelectorAll('#keys .unit')).map(e => e.textContent)")
        check(units == ["\\uD800", "\\uDBFF"], f"the escaped units are marked: {units}")
        driver.save_screenshot(os.path.join(SHOTS, "units.png"))
        chip(driver, "a\\uD800b").find_element(By.CSS_SELECTOR, ".remove").click()
        wait(driver, "the value with U+D800 is removed", lambda: values_shown(driver) == ["a\\uDBFFb", "plain"])
        exported = upctl(db, "export", "--json").stdout
        check('"a\\uD800b"' not in exported and '"a\\uDBFFb"' in exported and '"plain"' in exported,
              "exactly that value is gone from the store")
        chip(driver, "a\\uDBFFb").find_element(By.CSS_SELECTOR, ".edit").click()
        field = driver.find_element(By.CSS_SELECTOR, "#keys .edit-value input")
        check(field.get_attribute("value") == "a\\uDBFFb", f"the edit starts from the shown form: {field.get_attribute('value')}")
        field.clear()
        field.send_keys("a\\uDC00b \\\\uD800")
        driver.find_element(By.CSS_SELECTOR, "#keys .edit-value button[type=submit]").click()
        wait(driver, "the edit is shown", lambda: values_shown(driver) == ["a\\uDC00b \\uD800", "plain"])
        shown = upctl(db, "show", "lone.units")
        check(shown.stdout == "note\n  a\\uDC00b \\uD800\n  plain\n", f"upctl show after the edit: {shown.stdout!r}")
        exported = upctl(db, "export", "--json").stdout
        check('"a\\uDC00b \\\\uD800"' in exported, "the edit made one lone unit and six characters")

        driver.find_element(By.ID, "tab-transfer").click()
        driver.save_screenshot(os.path.join(SHOTS, "transfer.png"))

        # Another site's page: its form post and its fetch change nothing.
        AttackerPage.target = base
        attacker = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AttackerPage)
        threading.Thread(target=attacker.serve_forever, daemon=True).start()
        driver.get(f"http://localhost:{attacker.server_address[1]}/")
        wait(driver, "the other site's requests are over", lambda: "/api/change" in driver.current_url)
        check("open the address" in driver.page_source or "needs this page's own token" in driver.page_source,
              "the cross-site form post is refused")
        still = upctl(db, "show", "maria.schneider")
        check(still.returncode == 0 and "Red" in still.stdout, f"the cross-site requests changed nothing: {still.stdout!r}")

        errors = [entry for entry in driver.get_log("browser")
                  if entry["level"] == "SEVERE" and "Content Security Policy" in entry["message"]]
        check(not errors, f"the page broke its own policy: {errors}")
    finally:
        driver.quit()
        if attacker:
            attacker.shutdown()
        server.terminate()
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)
    print(f"screenshots in {SHOTS}: browse.png edited.png commits.png user.png units.png transfer.png")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

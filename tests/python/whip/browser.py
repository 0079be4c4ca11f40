"""Headless Chromium (Debian's package) driven over its DevTools protocol: open
a page, wait for a condition in it, take a screenshot."""

import asyncio
import base64
import os
import re
import select
import shutil
import subprocess
import tempfile
import time

import aiohttp

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


class Page:
    def __init__(self, socket):
        self.socket = socket
        self.ids = 0

    async def send(self, method, **params):
        self.ids += 1
        ident = self.ids
        await self.socket.send_json({"id": ident, "method": method, "params": params})
        while True:
            message = await self.socket.receive_json()
            if message.get("id") == ident:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})

    async def evaluate(self, expression):
        result = await self.send("Runtime.evaluate", expression=expression, returnByValue=True)
        return result.get("result", {}).get("value")


async def screenshot_when(url, condition, timeout, width=640, height=360):
    """Opens `url`, waits until the JavaScript `condition` is true, and returns
    (PNG bytes, document title). Raises TimeoutError with the title on time-out."""
    profile = tempfile.mkdtemp(prefix="orvane-chromium-")
    # The browser is a peer, not ours: it runs without the sanitizer runtimes
    # that a sanitizer test run preloads into this process and its children.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    browser = subprocess.Popen(
        [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--remote-debugging-port=0", f"--user-data-dir={profile}",
         "--autoplay-policy=no-user-gesture-required", f"--window-size={width},{height}", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    try:
        port = None
        deadline = time.monotonic() + 30
        while port is None and time.monotonic() < deadline:
            ready, _, _ = select.select([browser.stderr], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            line = browser.stderr.readline()
            if not line and browser.poll() is not None:
                raise RuntimeError("chromium exited before it listened")
            found = re.search(r"DevTools listening on ws://[^:]+:(\d+)/", line)
            if found:
                port = int(found.group(1))
        if port is None:
            raise RuntimeError("chromium did not say where DevTools listen")
        async with aiohttp.ClientSession() as http:
            async with http.get(f"http://127.0.0.1:{port}/json/list") as response:
                targets = await response.json(content_type=None)
            page_target = next(t for t in targets if t.get("type") == "page")
            async with http.ws_connect(page_target["webSocketDebuggerUrl"], max_msg_size=64 * 1024 * 1024) as socket:
                page = Page(socket)
                await page.send("Page.enable")
                await page.send("Page.navigate", url=url)
                deadline = time.monotonic() + timeout
                while not await page.evaluate(condition):
                    if time.monotonic() > deadline:
                        raise TimeoutError(f"page never met the condition; title: {await page.evaluate('document.title')}")
                    await asyncio.sleep(0.2)
                shot = await page.send("Page.captureScreenshot", format="png")
                title = await page.evaluate("document.title")
        return base64.b64decode(shot["data"]), title
    finally:
        browser.terminate()
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
        browser.stderr.close()
        shutil.rmtree(profile, ignore_errors=True)

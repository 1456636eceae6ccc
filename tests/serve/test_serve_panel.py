"""The operator panel in a real browser (headless chromium through
chromium-driver) against `kinetra serve` and kinetra-sim: it shows the live
readout, jogs by button and by key, and shows a refused move's message.
Exits 77 (skipped) where chromium, chromium-driver or selenium is missing."""
import os
import shutil
import sys
import tempfile
import unittest

try:
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

from serve_fixture import SIM_PROFILE, Server, Simulator

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1000,800"):
        options.add_argument(flag)
    service = webdriver.ChromeService(executable_path=CHROMEDRIVER) \
        if hasattr(webdriver, "ChromeService") else \
        webdriver.chrome.service.Service(executable_path=CHROMEDRIVER)
    return webdriver.Chrome(service=service, options=options)


class PanelTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.sim = Simulator(os.path.join(self.scratch.name, "sim.log"))
        self.server = Server(self.sim, "--profile", SIM_PROFILE)
        self.driver = browser()
        self.wait = WebDriverWait(self.driver, 10)

    def tearDown(self):
        self.driver.quit()
        self.server.stop()
        self.sim.stop()
        self.scratch.cleanup()

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def wait_text(self, element_id, expected):
        self.wait.until(lambda d: self.text(element_id) == expected,
                        "#%s never showed %r (it shows %r)"
                        % (element_id, expected, self.text(element_id)))

    def test_readout_jog_keys_and_a_refused_move(self):
        self.driver.get(self.server.url)
        self.wait_text("x-value", "0 unit")  # the live stream arrived, named by the profile
        self.wait.until(lambda d: float(self.text("rate")) > 0, "no upload rate shown")
        self.assertIn("X -1000..1000", self.text("limits"))
        self.wait_text("banner", "Simulated platform: kinetra-sim (its profile is in use)")

        step = self.driver.find_element(By.ID, "step")
        step.clear()
        step.send_keys("250")
        self.driver.find_element(By.ID, "jog-x-plus").click()
        self.wait_text("x-value", "250 unit")
        self.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_DOWN)
        self.wait_text("y-value", "-250 unit")
        self.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.PAGE_UP)
        self.wait_text("z-value", "250 unit")
        frames = self.sim.frames()
        self.assertIn("(0xA4) len 18 X[target 250 ", frames[0])
        self.assertIn("Y[target -250 ", frames[1])

        target = self.driver.find_element(By.ID, "move-x")
        target.clear()
        target.send_keys("5000")
        self.driver.find_element(By.ID, "move-abs").click()
        self.wait.until(lambda d: "X轴超出限位" in self.text("last-error"),
                        "the refusal never showed")
        self.assertIn("X axis beyond its limit", self.text("last-error"))
        self.assertEqual(len(self.sim.frames()), 3, "the refused move reached the platform")

        artifacts = os.environ.get("KINETRA_ARTIFACTS")
        if artifacts:
            os.makedirs(artifacts, exist_ok=True)
            self.assertTrue(self.driver.save_screenshot(os.path.join(artifacts, "panel.png")))


if __name__ == "__main__":
    if webdriver is None or not CHROMIUM or not CHROMEDRIVER:
        print("skipped: needs chromium, chromium-driver and python3-selenium")
        sys.exit(77)
    unittest.main(verbosity=2)

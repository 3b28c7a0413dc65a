import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  apiRequest,
  apiUrl,
  sendShutdownBeacon,
  SERVICE_TIME_LIMIT_MS,
  TIMED_OUT_TEXT,
  UNREACHABLE_TEXT,
} from "../../src/core/api";
import { state } from "../../src/core/state";
import { installFakeService, resetPage, sent, settle } from "./pageFixture";

beforeEach(() => {
  resetPage();
  installFakeService();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("apiRequest", () => {
  it("numbers calls in the order they were started, not answered", async () => {
    const first = apiRequest("status.php");
    const second = apiRequest("heartbeat.php");
    sent[1].answer(200, { success: true });
    sent[0].answer(200, { success: true });
    expect((await second)._clientRequestSequence).toBe(2);
    expect((await first)._clientRequestSequence).toBe(1);
  });

  it.each([
    { name: "authenticated with a token", token: "tok-1", auth: undefined, bearer: true },
    { name: "sign-in while a token is stored", token: "tok-1", auth: false, bearer: false },
    { name: "authenticated without a token", token: null, auth: undefined, bearer: false },
  ])("envelope: $name", async ({ token, auth, bearer }) => {
    state.settings.token = token;
    state.companyGroup = "occasional";
    void apiRequest("x.php", { a: 1, company_group: "caller" }, auth === undefined ? {} : { auth });
    const call = sent[0];
    expect(call.url).toBe("http://svc.test/api/x.php");
    expect(call.headers["Content-Type"]).toBe("application/json");
    expect(call.body.a).toBe(1);
    expect(call.body.company_group).toBe("occasional");
    if (bearer) {
      expect(call.headers.Authorization).toBe("Bearer " + token);
      expect(call.body.token).toBe(token);
    } else {
      expect(call.headers.Authorization).toBeUndefined();
      expect("token" in call.body).toBe(false);
    }
  });

  it.each([
    { name: "success false with a message", status: 200, text: '{"success":false,"message":"Hibás jelszó."}', message: "Hibás jelszó.", code: 200 },
    { name: "HTML error page", status: 502, text: "<html><body>Bad gateway</body></html>", message: "Szerverhiba (502)", code: 502 },
    { name: "error with an empty message", status: 500, text: '{"message":""}', message: "Szerverhiba (500)", code: 500 },
    { name: "401 with a message", status: 401, text: '{"success":false,"message":"Lejárt."}', message: "Lejárt.", code: 401 },
  ])("error object: $name", async ({ status, text, message, code }) => {
    state.requestSequence = 6;
    const call = apiRequest("status.php");
    sent[0].answerText(status, text);
    await expect(call).rejects.toMatchObject({ message, status: code, requestSequence: 7 });
  });

  it.each([
    { name: "WebKit's network failure", fail: "Load failed", after: 0, message: UNREACHABLE_TEXT },
    { name: "Chromium's network failure", fail: "Failed to fetch", after: 0, message: UNREACHABLE_TEXT },
    { name: "no answer within the limit", fail: null, after: SERVICE_TIME_LIMIT_MS, message: TIMED_OUT_TEXT },
  ])("a transport failure ($name) has a Hungarian text, no status, and its number", async ({ fail, after, message }) => {
    vi.useFakeTimers();
    state.requestSequence = 2;
    const call = apiRequest("status.php");
    const error = call.catch((e) => e);
    if (fail) sent[0].fail(fail);
    await vi.advanceTimersByTimeAsync(after);
    expect(await error).toMatchObject({ message, requestSequence: 3 });
    expect((await error).status).toBeUndefined();
  });

  it("the time limit holds for the body too, and a call answered in time keeps no timer", async () => {
    vi.useFakeTimers();
    const hanging = apiRequest("app_start.php");
    const error = hanging.catch((e) => e);
    sent[0].answerWithoutBody(200);
    await vi.advanceTimersByTimeAsync(SERVICE_TIME_LIMIT_MS - 1);
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await error).toMatchObject({ message: TIMED_OUT_TEXT, requestSequence: 1 });

    const quick = apiRequest("status.php");
    sent[1].answer(200, { success: true });
    await quick;
    expect(vi.getTimerCount()).toBe(0);
  });

  // A success whose body is not one whole JSON object is no status to apply:
  // it fails like a lost connection, so the caller asks the service again.
  it.each([
    { name: "empty body", cut: false, text: "" },
    { name: "a list", cut: false, text: "[1,2,3]" },
    { name: "null", cut: false, text: "null" },
    { name: "cut-off JSON", cut: false, text: '{"success":tr' },
    { name: "a body broken off on the way", cut: true, text: "" },
  ])("a 2xx answer with $name fails as a transport failure", async ({ cut, text }) => {
    const call = apiRequest("status.php");
    const error = call.catch((e) => e);
    if (cut) sent[0].answerBrokenBody(200);
    else sent[0].answerText(200, text);
    expect(await error).toMatchObject({ message: UNREACHABLE_TEXT, requestSequence: 1 });
    expect((await error).status).toBeUndefined();
  });

  it("a refusal whose body breaks off keeps its status", async () => {
    const call = apiRequest("status.php");
    sent[0].answerBrokenBody(502);
    await expect(call).rejects.toMatchObject({ message: "Szerverhiba (502)", status: 502, requestSequence: 1 });
  });

  it("hides the sequence number from serialising and from field walks", async () => {
    const call = apiRequest("status.php");
    sent[0].answer(200, { success: true, user: { name: "A" } });
    const result = await call;
    expect(result._clientRequestSequence).toBe(1);
    expect(JSON.stringify(result)).toBe('{"success":true,"user":{"name":"A"}}');
    expect(Object.keys(result)).not.toContain("_clientRequestSequence");
    expect({ ...result }).not.toHaveProperty("_clientRequestSequence");
  });
});

describe("apiUrl", () => {
  it.each([
    ["status.php", "http://svc.test/api/status.php"],
    ["/status.php", "http://svc.test/api/status.php"],
    ["///status.php", "http://svc.test/api/status.php"],
  ])("%s", (endpoint, url) => {
    expect(apiUrl(endpoint)).toBe(url);
  });
});

describe("sendShutdownBeacon", () => {
  it("sends nothing while signed out", () => {
    const beacon = vi.fn(() => true);
    vi.stubGlobal("navigator", { ...navigator, sendBeacon: beacon });
    sendShutdownBeacon();
    expect(beacon).not.toHaveBeenCalled();
    expect(sent).toHaveLength(0);
  });

  it("queues exactly one notice holding only the token", async () => {
    state.settings.token = "tok-9";
    const beacon = vi.fn((_url: string, _data: Blob) => true);
    vi.stubGlobal("navigator", { ...navigator, sendBeacon: beacon });
    sendShutdownBeacon();
    expect(beacon).toHaveBeenCalledTimes(1);
    const [url, data] = beacon.mock.calls[0];
    expect(url).toBe("http://svc.test/api/shutdown.php");
    expect(data.type).toBe("text/plain;charset=utf-8");
    expect(JSON.parse(await data.text())).toEqual({ token: "tok-9" });
    expect(sent).toHaveLength(0);
    expect(state.requestSequence).toBe(0);
  });

  it("falls back to a keep-alive POST without headers", async () => {
    state.settings.token = "tok-9";
    const fetchSpy = vi.fn((_url: string, _init: RequestInit) => Promise.reject(new TypeError("offline")));
    vi.stubGlobal("fetch", fetchSpy);
    vi.stubGlobal("navigator", { ...navigator, sendBeacon: undefined });
    sendShutdownBeacon();
    await settle();
    expect(fetchSpy).toHaveBeenCalledTimes(1);
    const [url, init] = fetchSpy.mock.calls[0];
    expect(url).toBe("http://svc.test/api/shutdown.php");
    expect(init).toEqual({ method: "POST", body: '{"token":"tok-9"}', keepalive: true });
  });
});

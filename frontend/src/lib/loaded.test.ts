import { ApiError, UNREACHABLE_TEXT } from "./api";
import { loaded } from "./loaded";

const APP = { id: "a1", name: "Shop" };
const DOWN = new ApiError("Failed to fetch");
const FAULT = new ApiError("x", 500, "failed to read the app");
const GONE = new ApiError("x", 404, "app not found");

describe("what a page shows for one read", () => {
  it.each([
    { label: "nothing read yet", data: undefined, error: null, shows: { kind: "loading" } },
    { label: "read", data: APP, error: null, shows: { kind: "ready", data: APP } },
    // A read again that fails keeps the page as it was, whatever the failure short of a 404.
    { label: "read, then the console is down", data: APP, error: DOWN, shows: { kind: "ready", data: APP } },
    { label: "read, then a server fault", data: APP, error: FAULT, shows: { kind: "ready", data: APP } },
    { label: "read, then gone", data: APP, error: GONE, shows: { kind: "missing" } },
    { label: "gone from the start", data: undefined, error: GONE, shows: { kind: "missing" } },
    { label: "never read, the console down", data: undefined, error: DOWN, shows: { kind: "failed", message: UNREACHABLE_TEXT } },
    { label: "never read, a fault with the server's words", data: undefined, error: FAULT, shows: { kind: "failed", message: "failed to read the app" } },
    { label: "never read, a fault without words", data: undefined, error: new ApiError("x", 502), shows: { kind: "failed", message: "Failed to load app" } },
    // "No record" is an answer too: an organisation the server says does not exist is read as null.
    { label: "read as none", data: null, error: null, shows: { kind: "ready", data: null } },
  ])("$label", ({ data, error, shows }) => {
    expect(loaded<unknown>({ data, error }, "Failed to load app")).toEqual(shows);
  });
});

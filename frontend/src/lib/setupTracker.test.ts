import { SetupTracker } from "./setupTracker";

describe("SetupTracker", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ["pending", true],
    ["processing", true],
    ["created", false],
    ["active", false],
    ["failed", false],
  ])("organisation status %s → creating %s", (status, creating) => {
    const tracker = new SetupTracker();
    tracker.startCreating();
    tracker.organisationStatus(status);
    expect(tracker.state.creating).toBe(creating);
  });

  it("a completed sandbox setup ends the creating state at once", () => {
    const tracker = new SetupTracker();
    tracker.startCreating("s1");
    tracker.setupStatus("completed", "s1", true);
    expect(tracker.state).toEqual({ creating: false, setupId: "s1", status: "completed" });
  });

  it.each([
    ["failed", true],
    ["completed", false],
  ])("setup %s (sandbox %s) ends after 2 s and forgets the setup 500 ms later", (status, sandbox) => {
    const tracker = new SetupTracker();
    tracker.startCreating("s1");
    tracker.setupStatus(status, "s1", sandbox);
    vi.advanceTimersByTime(1999);
    expect(tracker.state.creating).toBe(true);
    vi.advanceTimersByTime(1);
    expect(tracker.state).toMatchObject({ creating: false, setupId: "s1" });
    vi.advanceTimersByTime(500);
    expect(tracker.state.setupId).toBeNull();
  });

  it("an intermediate setup status only records the status", () => {
    const tracker = new SetupTracker();
    tracker.startCreating();
    tracker.setupStatus("creating_org", "s2", false);
    vi.advanceTimersByTime(10_000);
    expect(tracker.state).toEqual({ creating: true, setupId: "s2", status: "creating_org" });
  });
});

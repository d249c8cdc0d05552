import { configure } from "@testing-library/dom";

// Waiting for the page is bounded by the test's own limit rather than a second, short one.
configure({ asyncUtilTimeout: 15_000 });

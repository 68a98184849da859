import { act, cleanup, render, screen } from "@testing-library/react";
import { Suspense } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { lazyView } from "./lazyView";

afterEach(cleanup);

function Hello({ name }: { name: string }) {
  return <p>hello {name}</p>;
}

describe("lazyView", () => {
  it("shows the fallback until the chunk arrives, loads it once, and draws at once afterwards", async () => {
    let loads = 0;
    let arrive: () => void = () => {};
    const view = lazyView(() => {
      loads += 1;
      return new Promise<typeof Hello>((r) => (arrive = () => r(Hello)));
    });
    const tree = (name: string) => (
      <Suspense fallback={<p>waiting</p>}>
        <view.View name={name} />
      </Suspense>
    );

    await act(async () => {
      render(tree("a"));
    });
    expect(screen.getByText("waiting")).not.toBeNull();
    await act(async () => arrive());
    expect(screen.getByText("hello a")).not.toBeNull();
    cleanup();

    // Once it is in, a new mount never shows the fallback, not even for one frame.
    render(tree("b"));
    expect(screen.queryByText("waiting")).toBeNull();
    expect(screen.getByText("hello b")).not.toBeNull();
    await view.preload();
    expect(loads).toBe(1);
  });

  it("preload fetches the chunk before the view is first drawn", async () => {
    const view = lazyView(() => Promise.resolve(Hello));
    await view.preload();
    render(
      <Suspense fallback={<p>waiting</p>}>
        <view.View name="c" />
      </Suspense>,
    );
    expect(screen.getByText("hello c")).not.toBeNull();
  });
});

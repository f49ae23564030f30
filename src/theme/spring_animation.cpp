/*
 * Samples the spring at the elapsed time, in seconds, and passes value and velocity to the
 * controller until it settles.
 */
#include "theme/spring_animation.h"

#include "theme/motion_controller.h"

SpringAnimation::SpringAnimation(MotionController* controller, const SpringSimulation& simulation)
    : QAbstractAnimation(controller), _controller(controller), _simulation(simulation)
{
}

void SpringAnimation::updateCurrentTime(int currentTime)
{
    if (!_controller)
        return;
    const double seconds = currentTime / 1000.0;
    if (_simulation.isDone(seconds)) {
        // Lands exactly on the target before stop(), whose finished signal makes the controller
        // announce settled.
        _controller->applyFrame(_simulation.target(), 0.0);
        stop();
        return;
    }
    _controller->applyFrame(_simulation.x(seconds), _simulation.dx(seconds));
}
